#pragma once
// The path operations the front end may call: text work on '/'-separated
// paths (no file system access), and the named base folders.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::shell {

// Drops empty and "." pieces and folds ".." into its parent; a relative path
// keeps the ".." it cannot fold, an absolute one drops them at the root. A
// trailing '/' is dropped (the root stays "/"); the empty path is ".".
std::string normalize_path(std::string_view path);
// The pieces joined with '/' and normalised; empty pieces are skipped.
std::string join_paths(const std::vector<std::string>& pieces);
// From `cwd`, each piece in turn (an absolute piece starts again), normalised.
std::string resolve_paths(const std::vector<std::string>& pieces, std::string_view cwd);
// The folder part: "/a/b/c.txt" → "/a/b", "c.txt" → ".", "/" → "/".
std::string path_dirname(std::string_view path);
// The last piece without trailing '/', and without `ext` when it ends so
// (and is not only `ext`).
std::string path_basename(std::string_view path, std::string_view ext = {});
// From the last '.' of the last piece, when that dot is not its first
// character: "a/b.tar.gz" → ".gz", ".bashrc" → "".
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);

// A named base folder ("home", "config", "data", "cache", "document", …);
// nothing for an unknown name or one that cannot be found.
std::optional<std::string> base_folder(std::string_view name);
// The names base_folder knows.
const std::vector<std::string_view>& base_folder_names();

}  // namespace tavik::shell
