#pragma once
// Compiling master files: reading and joining them, then the level compiler.
#include <filesystem>
#include <string>
#include <vector>

namespace tavik::store {
class Pool;
}

namespace tavik::compile {

struct CompileReport;

// The texts of `files` in order, each after "\n\n" unless the joined text is
// still empty. Throws Error "读不到正本：<path>" (the read error as cause).
std::string join_master_files(const std::vector<std::filesystem::path>& files);

// Joins the master files and compiles the text into `db`; the project root
// is the folder above the first file's folder. `keep_unlisted_levels`: some
// masters were left out, so no level row is dropped for being in none of
// `files`. Throws Error.
CompileReport compile_master_files(const std::vector<std::filesystem::path>& files, const std::string& writer,
                                   store::Pool& db, bool dry_run, bool strict_layers,
                                   bool keep_unlisted_levels = false);

}  // namespace tavik::compile
