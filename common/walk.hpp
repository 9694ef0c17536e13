#pragma once
// The one folder walk: copies, hashes, checks and listings of folders that
// come from elsewhere. Links are never followed into folders, only regular
// files count as files, and the depth is bounded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::fsx {

namespace fs = std::filesystem;

inline constexpr int kWalkDepth = 64;

enum class EntryType { file, folder, link, special };

struct WalkEntry {
  fs::path path;      // the entry itself (never resolved)
  std::string rel;    // path below the walk root, pieces joined with "/"
  std::string name;   // last piece
  EntryType type = EntryType::special;  // of the entry itself (lstat)
  int depth = 1;      // 1 for the root's own entries
  std::uint64_t size = 0;  // bytes of a regular file, also behind a link
  // Links only: what the link leads to at the end of its chain (file,
  // folder, special; link when it dangles or loops), and whether that lies
  // inside WalkOptions::within.
  EntryType target = EntryType::link;
  bool inside = false;

  // A regular file, or a link to a regular file inside the walk's bound:
  // the entries whose bytes may be read.
  bool is_readable_file() const {
    return type == EntryType::file || (type == EntryType::link && target == EntryType::file && inside);
  }
};

enum class WalkStep { next, skip, stop };  // skip: do not enter this folder

struct WalkOptions {
  fs::path within;           // bound for links; empty: the walk root
  int max_depth = kWalkDepth;  // folders at this depth are listed, not entered
};

struct WalkResult {
  std::uint64_t entries = 0;
  bool too_deep = false;  // a folder was not entered because of the bound
  bool stopped = false;
};

// Visits the entries below `root` (names sorted, a folder before what it
// holds). Folder links are reported as links and never entered; folders that
// cannot be read are passed over. A root that is no folder, or that resolves
// outside `within`, gives no entries.
WalkResult walk(const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                const WalkOptions& options = {});

// How a copy treats links.
enum class LinkCopy {
  keep,    // recreated as links with the same target text (a copy of a project)
  inside,  // a link to a regular file inside `within` is copied as that file;
           // every other link is left out (content that leaves the project)
};

struct CopyOptions {
  LinkCopy links = LinkCopy::inside;
  std::vector<std::string> skip;  // entry names left out at every depth (ASCII case ignored)
  std::function<bool(std::string_view name)> skip_name;  // more names left out, when set
  fs::path within;                // bound for links; empty: the source folder
  int max_depth = kWalkDepth;
  // Told of each entry left out (a link, FIFO, device or socket, or a folder
  // beyond the depth bound); the copy goes on.
  std::function<void(const WalkEntry&)> left_out;
};

// Copies the tree at `from` into `to` (created when missing). Only regular
// files are read; an existing link in the destination is replaced, never
// written through. Returns the number of files (and kept links) copied.
// "创建 {} 失败：{}", "读目录失败：{}" (the source), "复制 {} 失败：{}".
std::uint64_t copy_tree(const fs::path& from, const fs::path& to, const CopyOptions& options = {});

// Copies one regular file's bytes (and permission bits) to `to`, replacing a
// link there instead of writing through it. "复制 {} 失败：{}".
void copy_regular_file(const fs::path& from, const fs::path& to);

}  // namespace tavik::fsx
