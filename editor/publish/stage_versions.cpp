#include "editor/publish/stage_versions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/json_read.hpp"
#include "common/walk.hpp"
#include "common/text.hpp"
#include "editor/publish/stage_refs.hpp"
#include "editor/stage/files.hpp"
#include "engine/app/cmd/cmd.hpp"

namespace tavik::stage_project {

namespace {

namespace fs = std::filesystem;

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// `publish` of the project, for the version `version`: a name that is not
// plain is refused before anything is opened, and so is a project without
// `publish`.
fsx::Dir publish_home_or_fail(const fs::path& project, std::string_view version) {
  if (!is_version_name(version)) throw Error(fmt::format("版本不存在：{}", version));
  auto publish = open_publish_folder(project, false);
  if (!publish) throw Error(fmt::format("版本不存在：{}", version));
  return std::move(*publish);
}

// Refuses a `version` that is no folder in `publish`; a link there is named
// as one.
void check_version_there(const fs::path& project, const fsx::Dir& publish, std::string_view version) {
  const fsx::Kind kind = fsx::kind_at(publish, version);
  if (kind == fsx::Kind::link)
    throw Error(ErrorKind::outside_project, fsx::folder_refusal(project, project / "publish" / version, ELOOP));
  if (kind != fsx::Kind::folder) throw Error(fmt::format("版本不存在：{}", version));
}

// The version the pointer in `publish` names, read by descriptor; nullopt
// when there is none or it cannot be read.
std::optional<std::string> pointer_version(const fsx::Dir& publish) {
  try {
    const auto text = fsx::read_at(publish, "current.json", std::size_t{1} << 20);
    if (!text) return std::nullopt;
    const auto j = json::read<nlohmann::json>(*text);
    if (j.is_object() && j.contains("version") && j["version"].is_string()) return j["version"].get<std::string>();
  } catch (const Error&) {
  }
  return std::nullopt;
}

constexpr std::string_view kRollbackStopped = "回滚被中断：收到停止信号，当前版本指针没有改动";

std::function<void(std::string_view)>& versions_step_hook() {
  static auto* f = new std::function<void(std::string_view)>;
  return *f;
}

void reach(std::string_view step) {
  if (const auto& f = versions_step_hook()) f(step);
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

// Marks a folder of this process's running work as in use while it lives.
class InUse {
public:
  explicit InUse(fs::path path) : path_(std::move(path)) {
    std::lock_guard lk(g_live_mu);
    live_folders().insert(path_);
  }
  ~InUse() {
    std::lock_guard lk(g_live_mu);
    live_folders().erase(path_);
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

private:
  fs::path path_;
};

void remove_entry(const fsx::Dir& publish, const std::string& name, const std::string& shown,
                  std::vector<std::string>* log) {
  try {
    if (fsx::remove_at(publish, name) && log) log->push_back(fmt::format("清理残留：{}", shown));
  } catch (const Error&) {
    // Left for the next time.
  }
}

}  // namespace

std::optional<RunFolder> read_run_folder(std::string_view name) {
  RunFolder r;
  if (name.substr(0, 5) == ".new-") {
    r.old = false;
  } else if (name.substr(0, 5) == ".old-") {
    r.old = true;
  } else if (name.substr(0, 5) == ".del-") {
    r.deleted = true;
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

std::optional<fsx::Dir> open_publish_folder(const fs::path& project, bool create) {
  if (create) return fsx::open_dir_within(project, project / "publish", true);
  return fsx::try_open_dir_within(project, project / "publish");
}

OwnRunFolder::OwnRunFolder(std::shared_ptr<const fsx::Dir> publish, std::string name, std::string stopped)
    : publish_(std::move(publish)), name_(std::move(name)), path_(publish_->path() / name_) {
  {
    std::lock_guard lk(g_live_mu);
    live_folders().insert(path_);
  }
  // Removed once the run has stopped (or ended), whatever the name holds
  // then: the half-built version, or the version it replaced.
  gate_ = std::make_unique<cmd::StopGate>(std::move(stopped), [publish = publish_, name = name_](bool) {
    fsx::remove_at(*publish, name);
  });
  try {
    fsx::remove_at(*publish_, name_);
    dir_ = publish_->sub(name_, true);
  } catch (const Error& e) {
    gate_.reset();
    std::lock_guard lk(g_live_mu);
    live_folders().erase(path_);
    throw Error(fmt::format("创建产物目录失败：{}", e.message()));
  }
}

OwnRunFolder::~OwnRunFolder() {
  gate_.reset();
  std::lock_guard lk(g_live_mu);
  live_folders().erase(path_);
}

void OwnRunFolder::check() { gate_->check(); }

void OwnRunFolder::settle(const std::function<void()>& step) { gate_->commit(step); }

void OwnRunFolder::remove() { gate_->clean_up(); }

void tidy_publish_folder(const fsx::Dir& publish, bool drop_blocked, std::vector<std::string>* log) {
  std::vector<std::string> names;
  try {
    names = fsx::names_at(publish);
  } catch (const Error&) {
    return;
  }
  // The pointer's temporary files of writers that were killed.
  for (const auto& rel : fsx::remove_dead_temps(publish, false))
    if (log) log->push_back(fmt::format("清理残留：publish/{}", text::to_valid_utf8_lossy(rel)));
  // ".old-" copies are looked at last, once the ".new-" folders are gone.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.rfind(".old-", 0) != 0 && b.rfind(".old-", 0) == 0;
  });
  for (const auto& name : names) {
    const std::string shown = "publish/" + text::to_valid_utf8_lossy(name);
    const fsx::Kind kind = fsx::kind_at(publish, name);
    // Only this system's own folders: links and files of such names stay.
    if (kind != fsx::Kind::folder) continue;
    if (name.rfind(".blocked-", 0) == 0) {
      if (drop_blocked) remove_entry(publish, name, shown, log);
      continue;
    }
    const auto run = read_run_folder(name);
    if (!run || !run_is_gone(publish.path() / name, run->pid)) continue;
    if (run->old && !run->deleted && fsx::kind_at(publish, run->version) == fsx::Kind::none) {
      // The run stopped after moving the version aside: it is put back.
      try {
        fsx::rename_at(publish, name, publish, run->version, false);
        if (log) log->push_back(fmt::format("恢复版本 {}（上次发布中断时留在 {}）", run->version, shown));
        continue;
      } catch (const Error&) {
      }
    }
    remove_entry(publish, name, shown, log);
    // A deletion stopped after its rename leaves the pointer naming the
    // version it took away: once that version is no longer in place, the
    // pointer goes too.
    if (run->deleted && fsx::kind_at(publish, run->version) == fsx::Kind::none &&
        pointer_version(publish) == run->version) {
      try {
        set_current_version(publish, std::nullopt);
        if (log) log->push_back(fmt::format("清理当前版本指针：版本 {} 已删除", run->version));
      } catch (const Error&) {
      }
    }
  }
}

VersionsLock::VersionsLock(const fs::path& project) : lock_(project, ".qvx", fsx::kVersionsLockFile) {}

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
  auto publish = open_publish_folder(project, version.has_value());
  if (publish) set_current_version(*publish, version);
}

void set_current_version(const fsx::Dir& publish, const std::optional<std::string>& version) {
  if (version) {
    if (fsx::kind_at(publish, *version) != fsx::Kind::folder) throw Error(fmt::format("版本不存在：{}", *version));
    nlohmann::json j;
    j["version"] = *version;
    j["at"] = now_ms();
    fsx::write_at(publish, "current.json", pretty(j));
    return;
  }
  // Only a file or link of that name: a folder there is no pointer.
  if (::unlinkat(publish.fd(), "current.json", 0) != 0 && errno != ENOENT)
    throw Error(fmt::format("清理当前版本指针失败：{}", std::error_code(errno, std::generic_category()).message()));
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
  // The folder held open and walked from there: every file is read as the
  // walk reached it, never by its path again (a link swapped in meanwhile
  // leads nowhere). A folder reached through a link counts only when it
  // lies inside `within`. Nothing when it is no folder.
  fsx::Dir held;
  try {
    held = fsx::open_root(folder);
  } catch (const Error&) {
    return {};
  }
  const fs::path real = fsx::opened_path(held.fd());
  const fs::path root = within.empty() ? folder.parent_path() : within;
  if (real.empty() || !fsx::is_within(root.empty() ? fs::path(".") : root, real)) return {};
  return asset_hashes_of(held);
}

std::vector<AssetHash> asset_hashes_of(const fsx::Dir& folder) {
  std::vector<AssetHash> out;
  const fs::path real = fsx::opened_path(folder.fd());
  fsx::WalkOptions o;
  o.within = real.empty() ? folder.path() : real;
  fsx::walk_held(
      folder.fd(), folder.path(),
      [&](const fsx::WalkEntry& e) {
        if (e.name.empty() || e.name[0] == '.') return fsx::WalkStep::skip;
        if (!e.is_readable_file()) return fsx::WalkStep::next;
        AssetHash h{"assets/" + text::to_valid_utf8_lossy(e.rel), 0, ""};
        reach("hashing");
        // Opened from the folder holding it as the walk reached it: a file
        // without following a link, a link only to a file inside the folder.
        const bool link = e.type == fsx::EntryType::link;
        const int fd = ::openat(e.dir_fd, e.name.c_str(),
                                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (!link || (!real.empty() && fsx::is_within(real, fsx::opened_path(fd))))) {
          h.size = static_cast<std::uint64_t>(st.st_size);
          hash::Sha256 sum;
          std::string buf(65536, '\0');
          ssize_t n = 0;
          while ((n = ::read(fd, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) sum.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
          if (n == 0) h.sha256 = sum.hex();
        }
        if (fd >= 0) ::close(fd);
        out.push_back(std::move(h));
        return fsx::WalkStep::next;
      },
      o);
  std::sort(out.begin(), out.end(), [](const AssetHash& a, const AssetHash& b) { return a.rel < b.rel; });
  return out;
}

std::vector<PublishVersionInfo> publish_versions(std::string_view project_dir) {
  fs::path project = resolve_stage_project_dir(project_dir);
  std::optional<fsx::Dir> publish;
  try {
    publish = open_publish_folder(project, false);
  } catch (const Error&) {
    return {};  // a linked publish/ holds no version of this project
  }
  std::vector<PublishVersionInfo> out;
  if (!publish) return out;
  {
    // Tidied only while no other writer of the versions runs; a project
    // where the lock cannot be taken (read-only) is listed untidied.
    std::optional<VersionsLock> held;
    try {
      held.emplace(project);
    } catch (const Error&) {
    }
    if (held) tidy_publish_folder(*publish, false);
  }
  auto current = current_version(project);
  for (const auto& raw : fsx::names_at(*publish)) {
    // A link among the versions is no version of this project.
    struct stat st {};
    if (raw.empty() || raw[0] == '.' || ::fstatat(publish->fd(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode))
      continue;
    std::string name = text::to_valid_utf8_lossy(raw);
    std::uint64_t at = 0;
    if (st.st_mtim.tv_sec >= 0)
      at = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    out.push_back({name, at, count_files(publish->path() / raw), current && *current == name});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at > b.at; });
  return out;
}

void set_versions_step_hook(std::function<void(std::string_view)> hook) { versions_step_hook() = std::move(hook); }

void publish_rollback(std::string_view project_dir, std::string_view version) {
  fs::path project = resolve_stage_project_dir(project_dir);
  fsx::Dir publish = publish_home_or_fail(project, version);
  VersionsLock held(project);
  // Tidied first: a version a stopped run left under another name is back.
  tidy_publish_folder(publish, false);
  check_version_there(project, publish, version);
  // The pointer never names a version holding a link that may lead out of
  // it (put there by hand, or by another program after it was published).
  if (const auto why = version_link_refusal(publish.sub(version)))
    throw Error(ErrorKind::outside_project, fmt::format("回滚失败：{}；当前版本指针没有改动", *why));
  // The pointer's write is gated work: an interrupt waits for it (no
  // temporary file is left), and none begins once a stop was asked.
  cmd::StopGate gate(std::string(kRollbackStopped), nullptr);
  reach("rollback");
  gate.commit([&] {
    reach("current.json");
    set_current_version(publish, std::string(version));
  });
}

void publish_delete(std::string_view project_dir, std::string_view version) {
  fs::path project = resolve_stage_project_dir(project_dir);
  fsx::Dir publish = publish_home_or_fail(project, version);
  VersionsLock held(project);
  // Deletions a stopped run left half done are finished first.
  tidy_publish_folder(publish, false);
  check_version_there(project, publish, version);
  // The version takes a hidden name in one rename first (from then on it is
  // no version; the tidy finishes a removal that was stopped, the pointer
  // included), then leaves the pointer, and only then are its files
  // removed: whenever the run stops, the version is whole and current as it
  // was, or gone and not current. An interrupt waits for all of it, and
  // none of it begins once a stop was asked.
  const std::string hidden = fmt::format(".del-{}-{}", version, ::getpid());
  InUse in_use(publish.path() / hidden);
  cmd::StopGate gate(fmt::format("删除被中断：收到停止信号，版本 {} 没有删除", version), nullptr);
  reach("delete");
  gate.commit([&] {
    reach("hidden");
    try {
      fsx::remove_at(publish, hidden);  // an earlier run's of this process, left over
      fsx::rename_at(publish, version, publish, hidden, false);
    } catch (const Error& e) {
      // The version stays whole, and current as it was.
      throw Error(fmt::format("删除版本失败：{}", e.message()));
    }
    reach("pointer");
    const auto current = pointer_version(publish);
    if (current && *current == version) {
      try {
        set_current_version(publish, std::nullopt);
      } catch (const Error& e) {
        // Put back in place: the version stays whole and current.
        try {
          fsx::rename_at(publish, hidden, publish, version, false);
        } catch (const Error&) {
        }
        throw Error(fmt::format("删除版本失败：{}", e.message()));
      }
    }
    reach("removing");
    try {
      fsx::remove_at(publish, hidden);
    } catch (const Error&) {
      // The version is gone already; what is left of its files goes with
      // the next tidy.
    }
  });
}

std::vector<AssetHash> asset_hashes(std::string_view project_dir) {
  return asset_hashes_of(resolve_stage_project_dir(project_dir) / "assets");
}

}  // namespace tavik::stage_project
