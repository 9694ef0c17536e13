#pragma once
// File helpers: whole-file reads, atomic replacement, checked paths.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::fsx {

namespace fs = std::filesystem;

// Reads a whole file; throws Error with the system's message on failure.
std::string read_file(const fs::path& path);
std::optional<std::string> try_read_file(const fs::path& path);

// Writes to a temporary file beside the target, flushes it, then renames it
// over the target. The target is never removed first.
void atomic_write(const fs::path& path, std::string_view bytes);

// A plain name is one path piece: not empty, not "." or "..", no "/", "\",
// NUL or drive prefix ("C:").
bool is_plain_name(std::string_view name);

// Joins plain-name pieces under `root`; nullopt when a piece is not plain.
std::optional<fs::path> join_plain(const fs::path& root, std::initializer_list<std::string_view> pieces);

// True when `path`, after resolving links of its existing part, lies inside
// `root` (also resolved). A path equal to the root counts as inside.
bool is_within(const fs::path& root, const fs::path& path);

// Splits a relative path written with "/" (or "\") into pieces and joins them
// under `root` when every piece is plain and the result stays inside `root`
// once links are resolved; nullopt otherwise.
std::optional<fs::path> resolve_under(const fs::path& root, std::string_view relative);

// Removes a "\\?\" prefix from a path text.
std::string strip_verbatim_prefix(std::string_view path);

}  // namespace tavik::fsx
