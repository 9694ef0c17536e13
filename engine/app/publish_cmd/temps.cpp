// The staged files and the atomic writer's temporary files of publishes and
// deletions: their names, which of them are still live, their removal, and
// the steps a test can stop at.
#include "engine/app/publish_cmd/internal.hpp"

#include "common/log.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/app/cmd/cmd.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <charconv>
#include <mutex>
#include <set>

namespace tavik::publish_cmd {

namespace fs = std::filesystem;

namespace {

// Staged files of publishes running in this process.
std::mutex g_live_mu;
std::set<fs::path>& live_staged() {
  static auto* s = new std::set<fs::path>;
  return *s;
}

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

namespace detail {

bool is_archive_name(std::string_view target) { return ends_with(target, ".vrka") || ends_with(target, ".publishing"); }

// The name of a file staged beside `target` by the run `pid`:
// "." + target + "." + pid + ".publishing".
std::string staged_name(std::string_view target, long pid) { return fmt::format(".{}.{}.publishing", target, pid); }

// The target name and process id of a staged file name.
std::optional<std::pair<std::string, long>> read_staged(std::string_view name) {
  constexpr std::string_view tail = ".publishing";
  if (name.size() < 2 || name.front() != '.' || !ends_with(name, tail)) return std::nullopt;
  name = name.substr(1, name.size() - 1 - tail.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return std::make_pair(std::string(name.substr(0, dot)), pid);
}

void reach(std::string_view step) {
  if (const auto& hook = step_hook()) hook(step);
}

fsx::ProjectLock versions_turn(const fs::path& project_dir, std::string_view action) {
  reach("versions-lock");
  try {
    if (!action.empty()) {
      // Held by another: said once, before the wait, what it waits for.
      const fsx::ProjectLock probe(project_dir, ".vrk", fsx::ProjectLock::IfFree{}, fsx::kVersionsLockFile);
      if (!probe.held())
        log::warn(kTag, fmt::format("另一个发布、版本删除或整理正在改这个工程的版本（{} 被占着）：这次{}等它做完再开始，"
                                    "等的时候什么也不写；不想等可以按 Ctrl-C",
                                    text_of(project_dir / ".vrk" / std::string(fsx::kVersionsLockFile)), action));
    }
    return fsx::ProjectLock(project_dir, ".vrk", fsx::kVersionsLockFile);
  } catch (const Error& e) {
    // A lock that cannot be made (a project that cannot be written) is
    // named by its place; a link on the way is named by the refusal itself.
    if (e.kind() == ErrorKind::outside_project) throw;
    throw Error(fmt::format("{}（{}）", e.message(),
                            text_of(project_dir / ".vrk" / std::string(fsx::kVersionsLockFile))));
  }
}

// Removes, in one folder, the temporary files of archive targets whose
// owner matches. The folder is listed, not walked.
void remove_temps_in(const fsx::Dir& folder, const std::function<bool(std::string_view target, long pid)>& whose) {
  std::vector<std::string> names;
  try {
    names = fsx::names_at(folder);
  } catch (const Error&) {
    return;
  }
  for (const auto& name : names) {
    const auto mark = name.rfind(".tmp-");
    if (name.empty() || name.front() != '.' || mark == std::string::npos || mark < 2) continue;
    const std::string target = name.substr(1, mark - 1);
    const auto pid = fsx::atomic_temp_owner(name, target);
    if (!pid || !is_archive_name(target) || !is_file_in(folder, name)) continue;
    if (whose(target, *pid)) unlink_in(folder, name);
  }
}

// A staged file whose run has ended: another process that no longer runs,
// or this process with no publish holding the file.
bool staged_is_left(const fs::path& p, long pid) {
  if (pid != static_cast<long>(::getpid())) return cmd::process_gone(pid);
  std::lock_guard lk(g_live_mu);
  return live_staged().count(p) == 0;
}

LiveStaged::LiveStaged(fs::path p) : path(std::move(p)) {
  std::lock_guard lk(g_live_mu);
  live_staged().insert(path);
}

LiveStaged::~LiveStaged() {
  std::lock_guard lk(g_live_mu);
  live_staged().erase(path);
}

}  // namespace detail

PublishTemps::PublishTemps(std::shared_ptr<const fsx::Dir> delivery, std::shared_ptr<const fsx::Dir> archives,
                           std::string own_archive, std::string own_copy)
    : delivery_(std::move(delivery)),
      archives_(std::move(archives)),
      own_archive_(std::move(own_archive)),
      own_copy_(std::move(own_copy)) {
  const long me = static_cast<long>(::getpid());
  for (const auto* folder : {delivery_.get(), archives_.get()})
    remove_temps_in(*folder, [&](std::string_view, long pid) { return pid != me && cmd::process_gone(pid); });
  {
    std::lock_guard lk(g_live_mu);
    live_staged().insert(archives_->path() / own_archive_);
    live_staged().insert(delivery_->path() / own_copy_);
  }
  // What the run leaves: the writer's temporary files of its staged files
  // and, unless the settle put them in their places, the staged files.
  gate_ = std::make_unique<cmd::StopGate>(
      std::string(kPublishStopped),
      [delivery = delivery_, archives = archives_, archive = own_archive_, copy = own_copy_, me](bool settled) {
        for (const auto& staged : {std::pair{archives.get(), archive}, std::pair{delivery.get(), copy}}) {
          const fsx::Dir* const dir = staged.first;
          const std::string& name = staged.second;
          remove_temps_in(*dir, [&](std::string_view target, long pid) { return pid == me && target == name; });
          if (!settled && is_file_in(*dir, name)) unlink_in(*dir, name);
        }
      });
}

PublishTemps::~PublishTemps() {
  gate_.reset();
  std::lock_guard lk(g_live_mu);
  live_staged().erase(archives_->path() / own_archive_);
  live_staged().erase(delivery_->path() / own_copy_);
}

void PublishTemps::check() { gate_->check(); }

void PublishTemps::settle(const std::function<void()>& step) { gate_->commit(step); }

void set_publish_step_hook(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }

}  // namespace tavik::publish_cmd
