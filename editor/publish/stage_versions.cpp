#include "editor/publish/stage_versions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/walk.hpp"
#include "common/text.hpp"
#include "editor/stage/files.hpp"
#include "engine/app/cmd.hpp"

namespace tavik::stage_project {

namespace {

namespace fs = std::filesystem;

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// The folder of an existing version, refusing names that are not plain.
fs::path version_dir_or_fail(const fs::path& project, std::string_view version) {
  std::error_code ec;
  if (!fsx::is_within(project, project / "publish")) throw Error("路径越界");
  fs::path dir = project / "publish" / std::string(version);
  if (!is_version_name(version) || !fs::is_directory(dir, ec) || fs::is_symlink(dir, ec)) {
    throw Error(fmt::format("版本不存在：{}", version));
  }
  return dir;
}

// The run folders of publishes running in this process.
std::mutex g_live_mu;
std::set<fs::path>& live_folders() {
  static auto* s = new std::set<fs::path>;
  return *s;
}

bool in_use_here(const fs::path& p) {
  std::lock_guard lk(g_live_mu);
  return live_folders().count(p) > 0;
}

// A run folder whose run has ended: another process that no longer runs, or
// this process with no publish holding the folder.
bool run_is_gone(const fs::path& folder, long pid) {
  if (pid == static_cast<long>(::getpid())) return !in_use_here(folder);
  return cmd::process_gone(pid);
}

void remove_tree(const fs::path& p, const std::string& shown, std::vector<std::string>* log) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (log && !ec) log->push_back(fmt::format("清理残留：{}", shown));
}

}  // namespace

std::optional<RunFolder> read_run_folder(std::string_view name) {
  RunFolder r;
  if (name.substr(0, 5) == ".new-") {
    r.old = false;
  } else if (name.substr(0, 5) == ".old-") {
    r.old = true;
  } else {
    return std::nullopt;
  }
  name.remove_prefix(5);
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(dash + 1);
  long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  r.version = std::string(name.substr(0, dash));
  if (!is_version_name(r.version)) return std::nullopt;
  r.pid = pid;
  return r;
}

OwnRunFolder::OwnRunFolder(fs::path path) : path_(std::move(path)) {
  {
    std::lock_guard lk(g_live_mu);
    live_folders().insert(path_);
  }
  guard_ = cmd::on_interrupt([this] { remove(); });
}

OwnRunFolder::~OwnRunFolder() {
  cmd::drop_on_interrupt(guard_);
  remove();
  std::lock_guard lk(g_live_mu);
  live_folders().erase(path_);
}

void OwnRunFolder::settle(const std::function<bool()>& step) {
  std::lock_guard lk(mu_);
  if (step()) owned_ = false;
}

void OwnRunFolder::remove() {
  std::lock_guard lk(mu_);
  if (!owned_) return;
  owned_ = false;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void tidy_publish_folder(const fs::path& project, bool drop_blocked, std::vector<std::string>* log) {
  const fs::path publish = project / "publish";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(publish, ec)) || !fsx::is_within(project, publish)) return;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(publish, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  // ".old-" copies are looked at last, once the ".new-" folders are gone.
  std::stable_sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string().rfind(".old-", 0) != 0 && b.filename().string().rfind(".old-", 0) == 0;
  });
  for (const auto& entry : entries) {
    const std::string name = entry.filename().string();
    std::error_code sec;
    // Only this system's own folders: links and files of such names stay.
    if (!fs::is_directory(fs::symlink_status(entry, sec))) continue;
    const std::string shown = "publish/" + text::to_valid_utf8_lossy(name);
    if (name.rfind(".blocked-", 0) == 0) {
      if (drop_blocked) remove_tree(entry, shown, log);
      continue;
    }
    const auto run = read_run_folder(name);
    if (!run || !run_is_gone(entry, run->pid)) continue;
    const fs::path version = publish / run->version;
    if (run->old && !fs::exists(fs::symlink_status(version, sec))) {
      // The run stopped after moving the version aside: it is put back.
      if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, version.c_str(), RENAME_NOREPLACE) == 0) {
        if (log) log->push_back(fmt::format("恢复版本 {}（上次发布中断时留在 {}）", run->version, shown));
        continue;
      }
    }
    remove_tree(entry, shown, log);
  }
}

nlohmann::ordered_json to_json(const PublishVersionInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["at"] = info.at;
  j["fileCount"] = info.file_count;
  j["current"] = info.current;
  return j;
}

nlohmann::ordered_json to_json(const AssetHash& hash) {
  nlohmann::ordered_json j;
  j["rel"] = hash.rel;
  j["size"] = hash.size;
  j["sha256"] = hash.sha256;
  return j;
}

bool is_version_name(std::string_view v) {
  if (v.empty() || v == "." || v == "..") return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

fs::path current_json_path(const fs::path& project) { return project / "publish" / "current.json"; }

void set_current_version(const fs::path& project, const std::optional<std::string>& version) {
  fs::path path = current_json_path(project);
  if (version) {
    nlohmann::json j;
    j["version"] = *version;
    j["at"] = now_ms();
    fsx::atomic_write_within(project, path, pretty(j));
    return;
  }
  std::error_code ec;
  if (!fsx::is_within(project, path.parent_path())) throw Error("路径越界");
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  if (!fs::remove(path, ec) && ec) throw Error(fmt::format("清理当前版本指针失败：{}", ec.message()));
}

void collect_files(const fs::path& folder, const std::string& prefix,
                   std::vector<std::pair<std::string, fs::path>>& out, const fs::path& within) {
  fsx::WalkOptions o;
  o.within = within.empty() ? folder.parent_path() : within;
  fsx::walk(
      folder,
      [&](const fsx::WalkEntry& e) {
        if (e.name.empty() || e.name[0] == '.') return fsx::WalkStep::skip;
        if (e.is_readable_file()) {
          std::string rel = text::to_valid_utf8_lossy(e.rel);
          out.emplace_back(prefix.empty() ? rel : prefix + "/" + rel, e.path);
        }
        return fsx::WalkStep::next;
      },
      o);
}

std::string sha256_file(const fs::path& path) {
  int fd = fsx::open_regular(path);
  if (fd < 0) throw Error(fmt::format("读不到 {}：{}", display_path(path), std::error_code(errno, std::generic_category()).message()));
  hash::Sha256 h;
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw Error(std::error_code(e, std::generic_category()).message());
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.hex();
}

std::vector<AssetHash> asset_hashes_of(const fs::path& folder, const fs::path& within) {
  std::vector<AssetHash> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  std::vector<std::pair<std::string, fs::path>> files;
  collect_files(folder, "assets", files, within);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rel, full] : files) {
    AssetHash h{rel, 0, ""};
    std::error_code sec;
    auto size = fs::file_size(full, sec);
    if (!sec) h.size = size;
    try {
      h.sha256 = sha256_file(full);
    } catch (const Error&) {
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<PublishVersionInfo> publish_versions(std::string_view project_dir) {
  fs::path project = resolve_stage_project_dir(project_dir);
  tidy_publish_folder(project, false);
  auto current = current_version(project);
  std::vector<PublishVersionInfo> out;
  fs::path publish = project / "publish";
  std::error_code ec;
  if (!fs::is_directory(publish, ec) || !fsx::is_within(project, publish)) return out;
  fs::directory_iterator it(publish, ec);
  if (ec) throw Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(ec.message());
    std::string name = text::to_valid_utf8_lossy(it->path().filename().string());
    std::error_code sec;
    // A link among the versions is no version of this project.
    if (name.empty() || name[0] == '.' || !fs::is_directory(it->symlink_status(sec))) continue;
    out.push_back({name, mtime_ms(it->path()), count_files(it->path()), current && *current == name});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at > b.at; });
  return out;
}

void publish_rollback(std::string_view project_dir, std::string_view version) {
  fs::path project = resolve_stage_project_dir(project_dir);
  tidy_publish_folder(project, false);
  version_dir_or_fail(project, version);
  set_current_version(project, std::string(version));
}

void publish_delete(std::string_view project_dir, std::string_view version) {
  fs::path project = resolve_stage_project_dir(project_dir);
  fs::path dir = version_dir_or_fail(project, version);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) throw Error(fmt::format("删除版本失败：{}", ec.message()));
  auto current = current_version(project);
  if (current && *current == version) set_current_version(project, std::nullopt);
}

std::vector<AssetHash> asset_hashes(std::string_view project_dir) {
  return asset_hashes_of(resolve_stage_project_dir(project_dir) / "assets");
}

}  // namespace tavik::stage_project
