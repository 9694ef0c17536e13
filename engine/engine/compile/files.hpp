#pragma once
// Compiling master files: reading and joining them, then the level compiler.
#include "engine/engine/compile/compile.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavik::store {
class Pool;
struct Canvas;
}

namespace tavik::compile {

// The bytes of the master `file` (in the levels folder of its project), read
// once by descriptor from that folder held open (a file of at most
// project::kMaxMasterBytes; a link there only to a file inside the project,
// read from that file's own folder held open): what is checked is what is
// compiled, and a link swapped in meanwhile fails the read. Throws Error.
std::string master_bytes(const std::filesystem::path& file);
// A master's bytes as a compile reads them: a leading byte-order mark
// dropped; nullopt when they are not UTF-8.
std::optional<std::string> master_text(std::string bytes);
// The text of the master `file` as a compile reads it (master_bytes, a
// leading byte-order mark dropped); nullopt when it cannot be read or is not
// UTF-8.
std::optional<std::string> try_read_master(const std::filesystem::path& file);

// What a save that does not compile says of the "## " lines fenced blocks
// in `masters` hold (as a compile says them, each with its line), and its
// refusal where such a block, left open or holding a json block after the
// heading, swallowed the heading of a stored level (of `rows`, by its name)
// that no level of the masters holds: the save would write that level into
// another master, there twice once the block is closed.
struct FencedInMasters {
  std::vector<std::string> warnings;
  std::optional<std::string> refusal;
};
FencedInMasters fenced_in_masters(const std::vector<std::filesystem::path>& masters,
                                  const std::vector<store::Canvas>& rows);

// The texts of `files` in order, joined as join_master_text joins them (each
// after "\n\n", a fenced block one leaves open closed after it). Throws Error "读不到正本：<path>" (the read error as cause).
// `masters`, when given: where each file starts in the joined text.
std::string join_master_files(const std::vector<std::filesystem::path>& files,
                              std::vector<MasterFile>* masters = nullptr);

// Joins the master files and compiles the text into `db`; the project root
// is the folder above the first file's folder. `keep_unlisted_levels`: some
// masters were left out, so no level row is dropped for being in none of
// `files`. Throws Error.
// `check`, `commit`, `stop_requested` and `whole`: those of CompileOptions
// (a stop between the steps and within a long statement, the commit and the
// statements that cannot stop part-way through a gate); `for_save` too
// (the save). The compile knows each level by the master holding it.
// `placed`: that of CompileOptions (a dry run after a save that stopped
// part-way: where that save puts its levels).
CompileReport compile_master_files(const std::vector<std::filesystem::path>& files, const std::string& writer,
                                   store::Pool& db, bool dry_run, bool strict_layers,
                                   bool keep_unlisted_levels = false, std::function<void()> check = {},
                                   std::function<void(const std::function<void()>&)> commit = {},
                                   std::function<bool()> stop_requested = {},
                                   std::function<void(const std::function<void()>&)> whole = {},
                                   bool for_save = false, std::map<std::string, LevelSource> placed = {});

}  // namespace tavik::compile
