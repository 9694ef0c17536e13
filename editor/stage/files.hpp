#pragma once
// Stage projects on disk: checking a project folder, paths inside it, JSON
// reads, tree copies, display paths, the one-level listing and
// the change stamp. Failures throw tavik::Error with the user-facing text.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tavik::stage_project {

namespace fs = std::filesystem;

// The text as a path, unchanged; its canonical absolute form when it is an
// existing folder. "目录不存在：{}" / "路径不可用：{}".
fs::path resolve_project_dir(std::string_view dir);

// An engine project (fsx::project_kind: its folder holds the project
// database "data.sqlite", or without stage.json its levels folder "关卡") is
// no stage project.
bool is_engine_project(const fs::path& folder);
// resolve_project_dir for the stage commands and tools, which refuse an
// engine project: "{} 是引擎工程（有工程库 data.sqlite），不是舞台工程，…"
// naming the qvx commands that work on it.
fs::path resolve_stage_project_dir(std::string_view dir);

// A project-relative path ("/" or "\" separators, leading "/" ignored) as an
// existing canonical path inside the canonical root, links resolved.
// "路径不合法" (a ".." piece or a NUL), "路径不存在：{}", "路径越界".
fs::path resolve_in_root(const fs::path& root, std::string_view rel);

// True when `rel` resolves inside `root` (as above) to a regular file.
bool is_file_in_root(const fs::path& root, std::string_view rel);

// Reads a whole file into `out`, or its first `limit` bytes when it is
// longer; 0 or the errno of the failure.
int read_whole(const fs::path& path, std::string& out, std::size_t limit = std::string::npos);
// The same from the open file `fd` (left open).
int read_open(int fd, std::string& out, std::size_t limit = std::string::npos);

// What a project's own settings and text files (project.json, stage.json,
// work.json, site.json, .qvx/*.json, package.json, AGENTS.md) may hold: a
// larger one is refused by its size, before anything of it is read.
constexpr std::size_t kMaxProjectFileBytes = 16u << 20;

// The refusal of a file past `max` bytes: "{name} 太大（{size} 字节，超过
// {max/MiB} MB），没有读它". The readers below throw it as FileTooBig, which
// callers that take an unreadable file as missing still pass on.
std::string too_big_message(std::string_view name, std::uint64_t size, std::size_t max);
struct FileTooBig : Error {
  using Error::Error;
};

// Reads a JSON file of at most kMaxProjectFileBytes, its size looked at
// before reading: "读不到 {}：{}" / "{} 不是合法 JSON：{}" / too_big_message.
nlohmann::json read_json(const fs::path& path);

// The file `rel` (plain names joined with "/") below the project root, read
// the way everything in a project is written: each folder on the way and the
// file itself are opened from the root without following a link, and the
// size is looked at (fstat) before anything is read. nullopt when the file or
// a folder on the way is missing. Refusals name the file (by its path, root
// included): too_big_message, "路径越界：「{rel}」是链接，工程里的文件不经由
// 链接读写", the folder refusals of fsx::open_dir_within, "读不到 {}：{reason}".
std::optional<std::string> read_project_file(const fs::path& root, std::string_view rel,
                                             std::size_t max = kMaxProjectFileBytes);
// read_project_file parsed as JSON, with the messages of read_json (a
// missing file is "读不到 {}：No such file or directory").
nlohmann::json read_project_json(const fs::path& root, std::string_view rel);
// Refuses (FileTooBig, naming it) a project whose own settings or text file
// at the root (project.json, stage.json, work.json, site.json, package.json,
// AGENTS.md) is past kMaxProjectFileBytes, looking at sizes only: a run that
// reads and copies the whole project (a publish) says so before it starts.
void refuse_oversized_project_files(const fs::path& root);
// The one atomic writer for the file `rel` below the project root, its
// folders made and entered by descriptor from the root (a link on the way is
// refused, a link at the file itself replaced, never written through).
void write_project_file(const fs::path& root, std::string_view rel, std::string_view bytes);

// Copies a folder tree through the common walk (fsx::copy_tree): folder
// links are not entered, a link to a file inside `from` is copied as that
// file, other links and special files are left out; entries whose name
// equals a skip name (ASCII case ignored, or exactly when `exact_names`) too.
// When `dest_within` is given, `to` is reached from it by descriptor and a
// link on the way fails the copy with "路径越界". Returns the number of files.
std::uint64_t copy_dir(const fs::path& from, const fs::path& to, const std::vector<std::string>& skip,
                       bool exact_names = false, const fs::path& dest_within = {});

std::string display_path(const fs::path& path);
std::string lower_extension(const fs::path& path);
fs::path project_site_json_path(const fs::path& project);
// The site settings of a project folder `dir`: the parsed `site.json`, or
// {"devices": {}, "version": 1} when that is no regular file (missing, or a
// folder of that name).
nlohmann::json read_site(std::string_view dir);
// Writes `site` unchanged once it parses as JSON ("site.json 不合法：{}").
void write_site(std::string_view dir, std::string_view site);

std::optional<std::string> current_version(const fs::path& project);
// The regular files in `dir` and its sub-folders; links (to files or
// folders) are not counted or entered.
std::uint64_t count_files(const fs::path& dir);

// Pretty JSON with two-space indent (keys sorted by nlohmann::json).
std::string pretty(const nlohmann::json& value);

struct TreeEntry {
  std::string name;
  std::string rel;
  bool is_dir = false;
  std::uint64_t size = 0;
};
nlohmann::ordered_json to_json(const TreeEntry& e);

// One level of a project folder; `rel` blank lists the root. "不是目录".
std::vector<TreeEntry> list_tree(std::string_view dir, std::string_view rel);

struct ProjectStamp {
  std::uint64_t stamp = 0;
  std::uint64_t files = 0;
};
nlohmann::ordered_json to_json(const ProjectStamp& s);

constexpr std::uint64_t kStampStart = 1469598103934665603ull;
void project_stamp(const fs::path& dir, std::uint64_t& stamp, std::uint64_t& count, int depth);
ProjectStamp project_stamp(std::string_view dir);

}  // namespace tavik::stage_project
