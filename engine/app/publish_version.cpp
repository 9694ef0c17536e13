// Publishing and deleting numbered versions of an engine project.
#include "engine/app/publish_version.hpp"

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "engine/app/cmd.hpp"
#include "engine/engine/artifact/publish.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/resource.hpp"
#include "engine/engine/project/screens.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <charconv>
#include <limits>
#include <cstring>
#include <mutex>
#include <set>

namespace tavik::publish_cmd {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTag = "publish";
constexpr std::uint64_t kVersionPieceMax = 4294967295u;

// Every publish of this process that reaches its row takes the next number.
std::atomic<std::uint64_t> g_sequence{1};

std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An unsigned 32-bit decimal number, a leading "+" accepted.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string text_of(const fs::path& p) { return project::path_text(p); }
// A path as a log line shows it (log_text).
std::string logged(const fs::path& p) { return log_text(p.string()); }

// Reads that never end a publish: a failure counts as no value.
std::optional<std::string> meta_or_none(store::Pool& pool, const std::string& key) {
  try {
    return store::get_meta(pool, key);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string work_kind(store::Pool& pool) {
  auto kind = meta_or_none(pool, "work_kind");
  if (!kind || text::trim(*kind).empty()) return "interactive";
  return *kind;
}

std::optional<std::vector<std::string>> compatible_products(store::Pool& pool) {
  auto text = meta_or_none(pool, "compatible_products");
  if (!text) return std::nullopt;
  json v = tavik::json::parse_generic(*text);
  if (v.is_discarded() || !v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::uint64_t universe_count(std::string_view ranges) {
  std::uint64_t n = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = ranges.find(';', start);
    const std::string_view part = ranges.substr(start, semi == std::string_view::npos ? std::string_view::npos
                                                                                         : semi - start);
    if (!text::trim(part).empty()) ++n;
    if (semi == std::string_view::npos) return n;
    start = semi + 1;
  }
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += json(items[i]).dump();
  }
  return out + "]";
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The patch number of `version` when its first two pieces are `base`.
std::optional<std::uint64_t> patch_on(std::string_view base, std::string_view version) {
  if (version.size() <= base.size() + 1 || version.substr(0, base.size()) != base || version[base.size()] != '.')
    return std::nullopt;
  const std::string_view patch = version.substr(base.size() + 1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(patch.data(), patch.data() + patch.size(), n);
  if (ec != std::errc() || end != patch.data() + patch.size()) return std::nullopt;
  return n;
}

// The version this publish gets (step "Version" of a publish). `on_disk`
// are the versions whose archive "{version}.vrka" is in the profile's folder,
// with a row or without one (a restored database, an archive copied in by
// hand): neither kind of number is given again, and a default goes past
// every one of them on its base.
std::string choose_version(store::Pool& pool, const std::string& profile_id,
                           const std::optional<std::string>& requested,
                           const std::optional<store::PublishVersion>& newest, const std::set<std::string>& on_disk) {
  if (requested && !text::trim(*requested).empty()) {
    const auto given = read_version(*requested);
    if (!given) throw Error(version_refusal(*requested));
    if (store::get_publish_version(pool, profile_id, *given))
      throw Error(fmt::format("版本 {} 已存在：换个版本号，或用默认的下一版", *given));
    if (on_disk.count(*given))
      throw Error(fmt::format("版本 {} 的归档已在「{}/{}」里（没有版本记录，也许来自恢复的工程库）：它保留着，"
                              "换个版本号，或用默认的下一版",
                              *given, std::string(project::kDeliveryDir), log_text(profile_id)));
    return *given;
  }
  std::string base_text;
  if (auto stored = meta_or_none(pool, "publish_base:" + profile_id)) {
    base_text = version_base(*stored);
  } else {
    base_text = newest ? version_base(newest->version) : "1.0";
  }
  std::optional<std::string> newest_version;
  if (newest) newest_version = newest->version;
  std::string version = default_version(base_text, newest_version);
  const std::string base = version_base(base_text);
  std::uint64_t patch = patch_on(base, version).value_or(0);
  // Past every version of the base that has a row or an archive.
  std::vector<std::string> taken(on_disk.begin(), on_disk.end());
  for (const auto& row : store::list_publish_versions(pool, profile_id, std::numeric_limits<std::uint32_t>::max()))
    taken.push_back(row.version);
  for (const auto& v : taken)
    if (auto n = patch_on(base, v); n && *n >= patch) patch = std::min<std::uint64_t>(*n, kVersionPieceMax) + 1;
  version = fmt::format("{}.{}", base, patch);
  // A default never lands on a version the profile already has.
  while (patch <= kVersionPieceMax &&
         (on_disk.count(version) || store::get_publish_version(pool, profile_id, version)))
    version = fmt::format("{}.{}", base, ++patch);
  // Every piece of a version stays within its range, the default as well.
  if (!is_version_text(version))
    throw Error(fmt::format("默认的下一版 {} 超出了版本号的范围（每段最大 {}）：请指定一个新的版本号 x.y.z", version,
                            kVersionPieceMax));
  return version;
}

// Screen pages into the artifact (only with a screen folder).
void add_screens(artifact::Artifact& a, store::Pool& pool, const PublishPlace& place,
                 std::vector<std::string>& warnings) {
  if (!place.screen_root) return;
  screens::ScreenSizes sizes;
  if (place.site_json) {
    if (auto site = fsx::try_read_file(*place.site_json)) sizes = screens::parse_screens(*site);
  }
  screens::Collected got = screens::collect_screen_pages(*place.screen_root, sizes);
  const json manifest = screens::screens_manifest(got.screens);
  if (auto old_text = meta_or_none(pool, "screens_manifest")) {
    json old = tavik::json::parse_generic(*old_text);
    if (!old.is_discarded()) {
      auto report = screens_change_report(old, manifest);
      if (!report.empty()) log::info(kTag, fmt::format("屏幕页有改动：{}", log_text(joined(report, "；"))));
    }
  }
  if (!got.screens.empty()) {
    std::vector<std::string> ids;
    for (const auto& s : got.screens) ids.push_back(log_text(s.id));
    log::info(kTag, fmt::format("屏幕页面 {} 块（{}），已打进产物", got.screens.size(), joined(ids, " / ")));
    a.screens = std::move(got.screens);
  }
  for (auto& w : got.warnings) {
    log::warn(kTag, w);
    warnings.push_back(std::move(w));
  }
}

// The judged objects ("ELIMINATE", "TRAP") over all levels.
std::uint64_t judged_objects(const std::vector<artifact::ArtifactLevel>& levels) {
  std::uint64_t n = 0;
  for (const auto& l : levels)
    for (const auto& o : l.objects)
      if (o.cap && (*o.cap == "ELIMINATE" || *o.cap == "TRAP")) ++n;
  return n;
}

}  // namespace

// ---- Version rules ----

std::string version_base(std::string_view version) {
  const auto pieces = split_dots(strip_v(text::trim(version)));
  const std::uint32_t x = parse_u32(pieces[0]).value_or(1);
  const std::uint32_t y = pieces.size() > 1 ? parse_u32(pieces[1]).value_or(0) : 0;
  return fmt::format("{}.{}", x, y);
}

bool is_version_text(std::string_view text) {
  const auto pieces = split_dots(text);
  if (pieces.size() != 3) return false;
  for (auto p : pieces) {
    if (p.empty() || (p.size() > 1 && p.front() == '0')) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
    if (!parse_u32(p)) return false;
  }
  return true;
}

std::optional<std::string> read_version(std::string_view text) {
  std::string_view v = text::trim(text);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (!is_version_text(v)) return std::nullopt;
  return std::string(v);
}

std::string version_refusal(std::string_view text) {
  return fmt::format("版本号要写成 x.y.z（三段数字），收到「{}」", text::to_valid_utf8_lossy(text::trim(text)));
}

std::string log_text(std::string_view text) {
  const std::string valid = text::to_valid_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (const char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string default_version(std::string_view base_text, const std::optional<std::string>& newest) {
  const std::string base = version_base(base_text);
  std::uint64_t patch = 0;
  if (newest) {
    const auto pieces = split_dots(strip_v(text::trim(*newest)));
    if (pieces.size() >= 2 && fmt::format("{}.{}", pieces[0], pieces[1]) == base) {
      if (pieces.size() == 2) {
        patch = 1;
      } else if (auto n = parse_u32(pieces[2])) {
        patch = std::uint64_t{*n} + 1;
      } else {
        patch = 1;
      }
    }
  }
  return fmt::format("{}.{}", base, patch);
}

// ---- Paths ----

fs::path delivery_dir(const fs::path& project_dir) { return project_dir / project::u8path(project::kDeliveryDir); }

namespace {

// A profile id that names a folder and a file: one plain name without "..".
bool plain_profile_id(std::string_view profile_id) {
  return fsx::is_plain_name(profile_id) && profile_id.find("..") == std::string_view::npos;
}

// A version text that names one archive file ("{version}.vrka" a plain name).
bool names_a_file(std::string_view version) {
  return !version.empty() && version.find("..") == std::string_view::npos &&
         fsx::is_plain_name(std::string(version) + ".vrka");
}

}  // namespace

void check_profile_id(std::string_view profile_id) {
  if (!plain_profile_id(profile_id))
    throw Error(fmt::format("发布配置 id 不能用作文件名：「{}」（不能为空，不能含 / \\ 或 ..）",
                            text::to_valid_utf8_lossy(profile_id)));
}

void check_publish_names(std::string_view profile_id, const std::optional<std::string>& version) {
  check_profile_id(profile_id);
  check_version(version);
}

void check_version(const std::optional<std::string>& version) {
  if (!version || text::trim(*version).empty()) return;
  if (!read_version(*version)) throw Error(version_refusal(*version));
}

std::optional<fs::path> archive_path(const fs::path& project_dir, std::string_view profile_id,
                                     std::string_view version) {
  if (!plain_profile_id(profile_id) || !names_a_file(version)) return std::nullopt;
  return fsx::join_plain(delivery_dir(project_dir), {profile_id, std::string(version) + ".vrka"});
}

std::optional<fs::path> delivery_copy_path(const fs::path& project_dir, std::string_view profile_id) {
  if (!plain_profile_id(profile_id)) return std::nullopt;
  return delivery_dir(project_dir) / fs::path("artifact_" + std::string(profile_id) + ".vrka");
}

void check_delivery_folder(const fs::path& project_dir, std::optional<std::string_view> profile_id) {
  auto delivery = fsx::try_open_dir_within(project_dir, delivery_dir(project_dir));
  if (delivery && profile_id && fsx::is_plain_name(*profile_id)) delivery->try_sub(*profile_id);
}

void check_has_levels(const PublishRequest& request) {
  if (request.levels && !request.levels->empty()) return;
  if (request.bake_in_engine)
    throw Error("没有可发布的关卡：工程烘焙出 0 关（关卡正本还没编译进工程库？先 compile 再发布）；已发布的产物没有改动");
  throw Error("没有可发布的关卡：这次发布的内容里 0 关，这样的版本在现场什么也不会放；已发布的产物没有改动");
}

// ---- Temporary files of a publish ----

namespace {

constexpr std::string_view kStopped = "发布被中断：收到停止信号，这个版本没有发布；已发布的产物没有改动";

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail;
}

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

void reach(std::string_view step) {
  if (const auto& hook = step_hook()) hook(step);
}

bool is_file_in(const fsx::Dir& dir, const std::string& name) { return fsx::kind_at(dir, name) == fsx::Kind::file; }

// Removes the file (or link) `name` in `dir`, never a folder; quietly.
bool unlink_in(const fsx::Dir& dir, const std::string& name) { return ::unlinkat(dir.fd(), name.c_str(), 0) == 0; }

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

// An open descriptor, closed at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Opens the regular file `name` in `dir` for reading, never through a link;
// -1 otherwise.
int open_file_in(const fsx::Dir& dir, const std::string& name) {
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

constexpr std::size_t kBlock = 1u << 16;

// Reads up to `n` bytes at `offset`; the count, or -1 with errno.
ssize_t read_block(int fd, char* buf, std::size_t n, off_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// True when two open files hold the same bytes, compared block by block.
bool same_bytes(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  std::vector<char> x(kBlock), y(kBlock);
  for (off_t at = 0; at < sa.st_size;) {
    const ssize_t n = read_block(a, x.data(), kBlock, at);
    const ssize_t m = read_block(b, y.data(), kBlock, at);
    if (n <= 0 || n != m || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return false;
    at += n;
  }
  return true;
}

// Copies the open file `from` (just opened: read from its start) over
// `name` in `dir` through the atomic writer, block by block. Throws the
// writer's messages.
void copy_in_blocks(int from, const fsx::Dir& dir, const std::string& name) {
  fsx::atomic_write_at(dir.fd(), name, [&](int out) { return fsx::pump(from, out); }, dir.path() / name);
}

// A system error as the tool's users read it.
std::string error_words(int e) {
  switch (e) {
    case EISDIR: return "那里是一个文件夹";
    case ENOTDIR: return "路径里有一段不是文件夹";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "磁盘配额用完了";
    case EACCES:
    case EPERM: return "没有权限";
    case EROFS: return "磁盘是只读的";
    case ENOENT: return "文件不见了";
    case EEXIST:
    case ENOTEMPTY: return "那里已经有东西";
    case ELOOP: return "那里是一个链接";
    case EIO: return "磁盘读写出错";
    default: return std::strerror(e);
  }
}

// The place of a file in a folder, as messages show it.
std::string shown(const fsx::Dir& dir, const std::string& name) { return text_of(dir.path() / name); }

// Refuses anything but a file (or nothing) at `name` in `dir`: the archive
// or the delivery copy cannot take a place a folder holds.
void refuse_in_the_way(const fsx::Dir& dir, const std::string& name, std::string_view what) {
  const fsx::Kind k = fsx::kind_at(dir, name);
  // A file or a link there is replaced (a link never written through).
  if (k == fsx::Kind::none || k == fsx::Kind::file || k == fsx::Kind::link) return;
  throw Error(fmt::format("{}写入失败: 「{}」{}，{}放不进去：挪走它再发布", what, shown(dir, name),
                          k == fsx::Kind::folder ? "是一个文件夹" : "不是普通文件", what));
}

// 交付产物 and 交付产物/{profile} of a project, held open (the profile's
// folder null when missing).
struct Folders {
  std::shared_ptr<const fsx::Dir> delivery, archives;
};

std::optional<Folders> open_folders(const fs::path& project_dir, std::string_view profile_id, bool create) {
  Folders f;
  if (create) {
    try {
      f.delivery = std::make_shared<const fsx::Dir>(fsx::open_dir_within(project_dir, delivery_dir(project_dir), true));
      f.archives = std::make_shared<const fsx::Dir>(f.delivery->sub(profile_id, true));
    } catch (const Error& e) {
      if (e.message().rfind("路径越界", 0) == 0) throw;
      throw Error(fmt::format("创建归档目录失败: {}", e.message()));
    }
    return f;
  }
  auto delivery = fsx::try_open_dir_within(project_dir, delivery_dir(project_dir));
  if (!delivery) return std::nullopt;
  auto archives = delivery->try_sub(profile_id);
  f.delivery = std::make_shared<const fsx::Dir>(std::move(*delivery));
  if (archives) f.archives = std::make_shared<const fsx::Dir>(std::move(*archives));
  return f;
}

// The versions whose archive "{version}.vrka" is a file in the profile's
// folder.
std::set<std::string> archived_versions(const fsx::Dir& archives) {
  std::set<std::string> out;
  for (const auto& name : fsx::names_at(archives)) {
    if (!ends_with(name, ".vrka") || name.front() == '.') continue;
    const std::string version = name.substr(0, name.size() - 5);
    if (read_version(version) == version && is_file_in(archives, name)) out.insert(version);
  }
  return out;
}

// The same for a project whose folders may be missing: none then.
std::set<std::string> archived_versions(const fs::path& project_dir, std::string_view profile_id) {
  if (!plain_profile_id(profile_id)) return {};
  auto delivery = fsx::try_open_dir_within(project_dir, delivery_dir(project_dir));
  if (!delivery) return {};
  auto archives = delivery->try_sub(profile_id);
  return archives ? archived_versions(*archives) : std::set<std::string>{};
}

// The repair of one profile's folders, held open. It removes only what a
// run no longer alive staged or was writing (staged files and the writer's
// temporary files); a final archive "{version}.vrka" is never removed: one
// without a row (a restored or older database, a file copied in by hand) is
// kept and named, and its number is never given to a new publish.
void repair_in(store::Pool& pool, const fsx::Dir& delivery, const fsx::Dir& archives, const std::string& profile) {
  auto has_row = [&](const std::string& version) {
    try {
      return store::get_publish_version(pool, profile, version).has_value();
    } catch (const Error&) {
      return true;  // unknown: nothing is removed
    }
  };
  // The atomic writer's temporary files of runs that have ended, in both
  // folders: as big as an archive each.
  const long me = static_cast<long>(::getpid());
  for (const fsx::Dir* folder : {&archives, &delivery})
    remove_temps_in(*folder, [&](std::string_view, long pid) { return pid != me && cmd::process_gone(pid); });
  // The profile's archive folder: staged archives of ended runs (a publish's
  // or a deletion's), archives without a row.
  for (const auto& name : fsx::names_at(archives)) {
    if (!is_file_in(archives, name)) continue;
    if (auto staged = read_staged(name)) {
      if (!ends_with(staged->first, ".vrka") || !staged_is_left(archives.path() / name, staged->second)) continue;
      const std::string version = staged->first.substr(0, staged->first.size() - 5);
      if (read_version(version) == version && has_row(version) &&
          fsx::kind_at(archives, staged->first) == fsx::Kind::none) {
        try {
          fsx::rename_at(archives, name, archives, staged->first, false);
          log::warn(kTag, fmt::format("版本 {} 已记录但归档没放到位（上次发布或删除被中断）：已补上", version));
          continue;
        } catch (const Error&) {
        }
      }
      unlink_in(archives, name);
      continue;
    }
    if (!ends_with(name, ".vrka") || name.front() == '.') continue;
    const std::string version = name.substr(0, name.size() - 5);
    if (read_version(version) != version || has_row(version)) continue;
    log::warn(kTag, fmt::format("归档 {} 没有版本记录（工程库是恢复的或较旧的，或文件是手动拷进来的）：保留不动，"
                                "版本号 {} 不会再发给新的发布",
                                logged(archives.path() / name), version));
  }
  // Staged delivery copies of ended runs (and the one earlier builds used).
  const std::string copy_name = "artifact_" + profile + ".vrka";
  for (const auto& name : fsx::names_at(delivery)) {
    if (!is_file_in(delivery, name)) continue;
    if (name == "." + copy_name + ".publishing") {
      unlink_in(delivery, name);
    } else if (auto staged = read_staged(name);
               staged && staged->first == copy_name && staged_is_left(delivery.path() / name, staged->second)) {
      unlink_in(delivery, name);
    }
  }
  // The delivery copy holds the newest version, compared in blocks.
  const auto latest = store::latest_publish_version(pool, profile);
  if (!latest || !names_a_file(latest->version)) return;
  Fd source{open_file_in(archives, latest->version + ".vrka")};
  if (source.fd < 0) return;
  {
    Fd copy{open_file_in(delivery, copy_name)};
    if (copy.fd >= 0 && same_bytes(source.fd, copy.fd)) return;
  }
  refuse_in_the_way(delivery, copy_name, "交付副本");
  copy_in_blocks(source.fd, delivery, copy_name);
  log::warn(kTag, fmt::format("交付副本不是最新版 {}（上次发布或删除被中断）：已换成它的归档", latest->version));
}

// Runs `repair` (repair_in, with the opening of its folders or without);
// what it cannot do is logged and left for the next time, never thrown.
void repair_logged(const std::function<void()>& repair) {
  try {
    repair();
  } catch (const std::exception& e) {
    log::warn(kTag, fmt::format("整理上次中断的发布失败：{}", error_text(e)));
  }
}

}  // namespace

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
      std::string(kStopped),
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

void repair_published(store::Pool& pool, const fs::path& project_dir, std::string_view profile_id) {
  if (!plain_profile_id(profile_id)) return;
  repair_logged([&] {
    const auto folders = open_folders(project_dir, profile_id, false);
    if (folders && folders->archives) repair_in(pool, *folders->delivery, *folders->archives, std::string(profile_id));
  });
}

// ---- Publishing ----

PublishResult publish_version(store::Pool& pool, const PublishPlace& place, PublishRequest request) {
  const std::string profile_id = request.profile_id;
  check_publish_names(profile_id, request.version);
  check_delivery_folder(place.project_dir, profile_id);

  if (request.bake_in_engine) use_baked_levels(request, engine_levels(pool));
  check_has_levels(request);

  const std::optional<store::PublishVersion> newest = store::latest_publish_version(pool, profile_id);
  const std::optional<std::string> requested = request.version;
  // Chosen here to name the staged files and to go into the artifact;
  // chosen again, and recorded, in one transaction below.
  const std::string version =
      choose_version(pool, profile_id, requested, newest, archived_versions(place.project_dir, profile_id));
  try {
    store::set_meta(pool, "publish_base:" + profile_id, version_base(version));
  } catch (const Error&) {
  }

  publish::ProfileContent content;
  content.frames = std::move(request.frames);
  content.object_index_frames = std::move(request.object_index_frames);
  content.objects = std::move(request.objects);
  content.levels = std::move(request.levels);
  content.binding_hash = std::move(request.binding_hash);
  content.resources = std::move(request.resources);
  if (place.site_json) content.site_text = fsx::try_read_file(*place.site_json);
  content.compatible_products = compatible_products(pool);
  artifact::Artifact a = publish::assemble_profile_artifact(pool, profile_id, std::move(content)).first;
  a.version = version;

  const std::string kind = work_kind(pool);
  const bool play_only = artifact::is_playback_kind(kind);
  a.judge = play_only ? artifact::JudgeMode::Playback : artifact::JudgeMode::Score;
  log::info(kTag, fmt::format("作品类型：{} → 判定模式：{}", log_text(kind), artifact::judge_label(a.judge)));

  a.clips = request.clips ? std::move(*request.clips) : std::vector<artifact::ArtifactLevel>{};
  if (!a.clips.empty()) {
    std::vector<std::string> entries;
    for (const auto& c : a.clips) entries.push_back(fmt::format("{}={}帧", c.slot.value_or(""), c.frames.size()));
    log::info(kTag, fmt::format("随包转场片段 {} 个：{}", a.clips.size(), quoted_list(entries)));
  }

  std::vector<std::string> warnings;
  if (play_only) {
    if (const auto n = judged_objects(a.levels); n > 0)
      warnings.push_back(fmt::format("作品类型是「只播放」（待机/展示/特效），但关卡里有 {} 个判定元件（蓝/红）："
                                     "它们只会当灯色，不会消除、不会扣分",
                                     n));
  }
  add_screens(a, pool, place, warnings);

  // Both names are checked plain names; the folders are opened from the
  // project by descriptor, and every write, rename and removal below is
  // made in them.
  const Folders folders = *open_folders(place.project_dir, profile_id, true);
  const fsx::Dir& archives = *folders.archives;
  const fsx::Dir& delivery_folder = *folders.delivery;
  const std::string archive_name = version + ".vrka";
  const std::string copy_name = "artifact_" + profile_id + ".vrka";
  const fs::path archive = archives.path() / archive_name;
  const fs::path delivery = delivery_folder.path() / copy_name;
  // A folder standing where a file goes is named before anything is written.
  refuse_in_the_way(archives, archive_name, "归档产物");
  refuse_in_the_way(delivery_folder, copy_name, "交付副本");

  // What runs stopped by a kill left is put right before this one writes.
  repair_logged([&] { repair_in(pool, delivery_folder, archives, profile_id); });

  // The archive and the delivery copy are written beside their places and
  // take them only together with the version row.
  const long me = static_cast<long>(::getpid());
  const std::string staged_archive = staged_name(archive_name, me);
  const std::string staged = staged_name(copy_name, me);
  // Temporary files of runs that died are cleared; a stop by Ctrl-C or
  // SIGTERM ends this run at its next check, and only then are its own files
  // removed.
  PublishTemps temps(folders.delivery, folders.archives, staged_archive, staged);

  std::string body = artifact::artifact_json(a);
  temps.check();
  try {
    fsx::write_at(archives, staged_archive, body);
  } catch (const Error& e) {
    throw Error(fmt::format("归档产物写入失败: {}：{}", text_of(archive), e.message()));
  }
  reach("archive-staged");
  temps.check();
  try {
    fsx::write_at(delivery_folder, staged, body);
  } catch (const Error& e) {
    throw Error(fmt::format("交付副本写入失败: {}：{}", text_of(delivery), e.message()));
  }
  reach("delivery-staged");
  temps.check();

  const std::uint64_t bytes = body.size();
  body = std::string();
  store::PublishVersion row;
  row.id = fmt::format("pv_{}_{}", lib::unix_now_ms(), g_sequence.fetch_add(1));
  row.profile_id = profile_id;
  row.version = version;
  row.artifact_path = text_of(archive);
  row.bytes = static_cast<std::int64_t>(bytes);
  row.tile_count = static_cast<std::uint32_t>(a.precomputed.size());
  const std::uint64_t universes = universe_count(a.universe_ranges);
  row.universe_count = static_cast<std::uint32_t>(universes);
  row.level_count = static_cast<std::uint32_t>(a.levels.size());
  row.note = request.note;
  // An interrupt waits for the row and both renames, and none of them
  // begins once a stop was asked; a failure undoes them.
  temps.settle([&] {
    // The version is chosen again with every row and archive in view and its
    // row inserted in one write transaction (BEGIN IMMEDIATE), under the
    // unique index of (profile, version): a publish that got past the
    // project's lock cannot record a version another one holds.
    try {
      store::transaction(pool, [&] {
        const std::string now = choose_version(pool, profile_id, requested,
                                               store::latest_publish_version(pool, profile_id),
                                               archived_versions(archives));
        if (now != version)
          throw Error(fmt::format("版本 {} 在这次发布写产物时已被另一个发布用掉：这次发布没有执行；已发布的产物没有改动",
                                  version));
        store::insert_publish_version(pool, row);
      });
    } catch (const Error& e) {
      if (e.message().rfind("版本 ", 0) == 0) throw;
      throw Error(fmt::format("发布记录写入失败: {}", e.message()));
    }
    reach("recorded");
    auto place_file = [&](const fsx::Dir& dir, const std::string& from, const std::string& to) {
      if (::renameat(dir.fd(), from.c_str(), dir.fd(), to.c_str()) == 0) return 0;
      return errno;
    };
    int e = place_file(archives, staged_archive, archive_name);
    std::string failed = text_of(archive);
    if (e == 0) {
      reach("placed");
      e = place_file(delivery_folder, staged, copy_name);
      failed = text_of(delivery);
      if (e != 0) unlink_in(archives, archive_name);
    }
    if (e != 0) {
      try {
        store::delete_publish_version(pool, row.id);
      } catch (const Error&) {
      }
      throw Error(fmt::format("发布失败：产物放不到「{}」：{}；已发布的产物没有改动", failed, error_words(e)));
    }
  });

  try {
    store::set_meta(pool, "screens_manifest", screens::screens_manifest(a.screens).dump());
  } catch (const Error&) {
  }
  log::info(kTag, fmt::format("版本 {} 已生成：归档 {}（{} KB，{} 关 / {} 个 universe）", version, logged(archive),
                              bytes / 1024, a.levels.size(), universes));
  try {
    store::bump_revision(pool, place.writer);
  } catch (const Error&) {
  }

  PublishResult r;
  r.version = version;
  if (newest) r.previous_version = newest->version;
  r.artifact_path = text_of(delivery);
  r.archive_path = text_of(archive);
  r.tile_count = row.tile_count;
  r.universe_count = universes;
  r.level_count = a.levels.size();
  r.bytes = bytes;
  r.warnings = std::move(warnings);
  return r;
}

nlohmann::ordered_json publish_result_json(const PublishResult& r) {
  nlohmann::ordered_json j;
  j["version"] = r.version;
  j["previous_version"] = r.previous_version ? nlohmann::ordered_json(*r.previous_version) : nlohmann::ordered_json(nullptr);
  j["artifact_path"] = r.artifact_path;
  j["archive_path"] = r.archive_path;
  j["tile_count"] = r.tile_count;
  j["universe_count"] = r.universe_count;
  j["level_count"] = r.level_count;
  j["bytes"] = r.bytes;
  j["warnings"] = r.warnings;
  return j;
}

std::vector<std::string> screens_change_report(const json& old_manifest, const json& new_manifest) {
  std::set<std::string> ids;
  for (const json* m : {&old_manifest, &new_manifest})
    if (m->is_object())
      for (const auto& item : m->items()) ids.insert(item.key());
  const json empty = json::object();
  auto entry = [&](const json& m, const std::string& id) -> const json& {
    if (!m.is_object()) return empty;
    auto it = m.find(id);
    return it != m.end() && it->is_object() ? *it : empty;
  };
  std::vector<std::string> out;
  for (const auto& id : ids) {  // std::set<std::string>: byte order
    const json& o = entry(old_manifest, id);
    const json& n = entry(new_manifest, id);
    std::uint64_t changed = 0, added = 0, removed = 0;
    for (const auto& [file, value] : n.items()) {
      auto it = o.find(file);
      if (it == o.end()) ++added;
      else if (*it != value) ++changed;
    }
    for (const auto& item : o.items())
      if (!n.contains(item.key())) ++removed;
    if (changed + added + removed > 0)
      out.push_back(fmt::format("{}（改 {} / 增 {} / 删 {}）", id, changed, added, removed));
  }
  return out;
}

// ---- Deleting ----

namespace {

// A staged file of this process's own, known to the repair as live while
// the guard lives.
struct LiveStaged {
  fs::path path;
  explicit LiveStaged(fs::path p) : path(std::move(p)) {
    std::lock_guard lk(g_live_mu);
    live_staged().insert(path);
  }
  ~LiveStaged() {
    std::lock_guard lk(g_live_mu);
    live_staged().erase(path);
  }
  LiveStaged(const LiveStaged&) = delete;
  LiveStaged& operator=(const LiveStaged&) = delete;
};

}  // namespace

DeleteResult delete_version(store::Pool& pool, const fs::path& project_dir, const std::string& id) {
  const auto row = store::get_publish_version_by_id(pool, id);
  if (!row) throw Error(fmt::format("版本记录不存在: {}", id));

  // The archive is the file this system writes for the row's profile and
  // version, at its name in the profile's folder opened by descriptor; a
  // row naming anything else touches no file.
  const std::string archive_name = row->version + ".vrka";
  const bool plain = plain_profile_id(row->profile_id) && names_a_file(row->version);
  std::optional<Folders> folders;
  if (plain) {
    folders = open_folders(project_dir, row->profile_id, false);
    // Interrupted publishes are put right first, so the versions a listing
    // shows are the ones deleted from.
    if (folders && folders->archives)
      repair_logged([&] { repair_in(pool, *folders->delivery, *folders->archives, row->profile_id); });
  } else {
    log::warn(kTag, fmt::format("版本 {} 的归档路径不在「{}」里，文件未动", log_text(row->version),
                                std::string(project::kDeliveryDir)));
  }
  const fs::path archive = folders && folders->archives ? folders->archives->path() / archive_name
                                                       : delivery_dir(project_dir) / row->profile_id / archive_name;
  // The newest version left once this one is gone.
  auto remaining = [&]() -> std::optional<store::PublishVersion> {
    for (auto& v : store::list_publish_versions(pool, row->profile_id, 2))
      if (v.id != id) return std::move(v);
    return std::nullopt;
  };

  // Step 1: the archive is moved aside to a staged name of this run, which
  // the repair of a later run puts back while the row exists and removes
  // once it is gone: a deletion stopped at any step leaves the version
  // whole or gone.
  const fsx::Dir* archives = folders && folders->archives ? folders->archives.get() : nullptr;
  const std::string hidden = staged_name(archive_name, static_cast<long>(::getpid()));
  std::optional<LiveStaged> live;
  bool moved = false;
  if (archives) {
    const fsx::Kind k = fsx::kind_at(*archives, archive_name);
    if (k == fsx::Kind::folder)
      throw Error(fmt::format("删除归档产物失败: 「{}」是一个文件夹，不是归档产物：没有删除", text_of(archive)));
    if (k != fsx::Kind::none) {
      live.emplace(archives->path() / hidden);
      if (::renameat(archives->fd(), archive_name.c_str(), archives->fd(), hidden.c_str()) == 0)
        moved = true;
      else if (errno != ENOENT)
        throw Error(fmt::format("删除归档产物失败: {}", error_words(errno)));
    }
  }
  auto put_back = [&] {
    if (moved) ::renameat(archives->fd(), hidden.c_str(), archives->fd(), archive_name.c_str());
  };
  reach("delete-hidden");

  // Step 2: the delivery copy becomes the newest remaining archive (or goes
  // when none remains); step 3: the row goes.
  std::optional<store::PublishVersion> latest;
  try {
    latest = remaining();
    if (folders) {
      const fsx::Dir& delivery = *folders->delivery;
      const std::string copy_name = "artifact_" + row->profile_id + ".vrka";
      if (latest) {
        Fd source{archives && names_a_file(latest->version) ? open_file_in(*archives, latest->version + ".vrka") : -1};
        if (source.fd >= 0) {
          try {
            refuse_in_the_way(delivery, copy_name, "交付副本");
            copy_in_blocks(source.fd, delivery, copy_name);
          } catch (const Error& e) {
            throw Error(fmt::format("回退当前产物失败: {}", e.message()));
          }
        } else {
          log::out(fmt::format("[publish] ⚠ 回退失败：最新版 {} 的归档文件不存在", log_text(latest->version)));
        }
      } else {
        unlink_in(delivery, copy_name);
      }
    }
    reach("delete-copied");
    store::delete_publish_version(pool, id);
  } catch (...) {
    // The version stays whole: its archive back at its name, and the
    // delivery copy made its archive again when it is the newest.
    put_back();
    if (folders && archives)
      repair_logged([&] { repair_in(pool, *folders->delivery, *archives, row->profile_id); });
    throw;
  }
  reach("delete-recorded");
  // Step 4: the archive moved aside goes.
  if (moved) unlink_in(*archives, hidden);

  log::info(kTag, fmt::format("已删除版本 {}（含文件 {}）→ 当前最新 {}", log_text(row->version),
                              plain ? logged(archive) : log_text(row->artifact_path),
                              latest ? log_text(latest->version) : std::string("(无)")));
  DeleteResult r;
  r.deleted = row->version;
  if (latest) r.latest = latest->version;
  return r;
}

json delete_result_json(const DeleteResult& r) {
  return json{{"deleted", r.deleted}, {"latest", r.latest ? json(*r.latest) : json(nullptr)}};
}

// ---- Content baked in the engine ----

std::vector<artifact::ArtifactLevel> engine_levels(store::Pool& pool) {
  std::vector<bake_db::BakedLevel> baked;
  try {
    baked = bake_db::bake_project(pool, false);
  } catch (const Error& e) {
    throw Error(fmt::format("engine 烘焙失败：{}", e.message()));
  }
  auto levels = bake_db::build_artifact_levels(std::move(baked), store::list_canvases(pool));
  std::vector<std::string> entries;
  for (const auto& l : levels) entries.push_back(fmt::format("{}:{}帧", log_text(l.name), l.frames.size()));
  log::info(kTag, fmt::format("使用 engine 烘焙：{} 关（{}）", levels.size(), joined(entries, " / ")));
  return levels;
}

void push_unique(std::vector<std::string>& ids, const std::optional<std::string>& id) {
  if (!id) return;
  if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
}

std::vector<std::string> media_ids(const std::vector<artifact::ArtifactLevel>& levels,
                                   const std::vector<artifact::ArtifactLevel>& clips) {
  std::vector<std::string> ids;
  for (const auto* list : {&levels, &clips}) {
    for (const auto& l : *list) {
      for (const auto& s : l.sounds) push_unique(ids, s.resource_id);
      for (const auto& o : l.objects) push_unique(ids, o.sound_resource_id);
      for (const auto* ext : {&l.next_ext, &l.on_win_ext, &l.on_lose_ext})
        if (*ext) push_unique(ids, (*ext)->sfx);
    }
  }
  return ids;
}

std::vector<artifact::ArtifactResource> collect_media(store::Pool& pool, const fs::path& media_dir,
                                                      const std::vector<artifact::ArtifactLevel>& levels,
                                                      const std::vector<artifact::ArtifactLevel>& clips) {
  std::vector<artifact::ArtifactResource> out;
  for (const auto& id : media_ids(levels, clips)) {
    std::string bytes;
    try {
      bytes = resource::read_resource(pool, media_dir, id);
    } catch (const Error& e) {
      if (e.message().starts_with("路径越界")) throw;  // a link there fails the publish, naming it
      log::warn(kTag, fmt::format("素材 {} 读不到，产物里不会有它：{}", log_text(id), log_text(e.message())));
      continue;
    }
    std::string mime = "application/octet-stream";
    try {
      if (auto r = store::get_resource(pool, id); r && r->mime) mime = *r->mime;
    } catch (const Error&) {
    }
    out.push_back(artifact::ArtifactResource{id, std::move(mime), hash::base64_encode(bytes)});
  }
  return out;
}

EngineContent bake_content(store::Pool& pool, const fs::path& media_dir) {
  std::vector<bake_db::BakedLevel> baked;
  try {
    baked = bake_db::bake_project(pool, true);
  } catch (const Error& e) {
    throw Error(fmt::format("engine 烘焙失败：{}", e.message()));
  }
  EngineContent c;
  for (auto& l : bake_db::build_artifact_levels(std::move(baked), store::list_canvases(pool)))
    (l.level_type == "TRANSITION" ? c.clips : c.levels).push_back(std::move(l));
  if (c.levels.empty()) throw Error("工程里没有可玩的关卡（全是转场片段？）");
  c.resources = collect_media(pool, media_dir, c.levels, c.clips);
  return c;
}

void use_baked_levels(PublishRequest& request, std::vector<artifact::ArtifactLevel> levels) {
  if (levels.empty()) {
    request.frames.reset();
    request.object_index_frames.reset();
    request.objects.reset();
  } else {
    request.frames = levels.front().frames;
    request.object_index_frames = levels.front().object_index_frames;
    request.objects = levels.front().objects;
  }
  request.levels = std::move(levels);
}

}  // namespace tavik::publish_cmd
