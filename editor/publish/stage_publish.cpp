#include "editor/publish/stage_publish.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/walk.hpp"
#include "common/text.hpp"
#include "editor/publish/stage_share.hpp"
#include "editor/publish/stage_versions.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/process.hpp"
#include "editor/stage/setup.hpp"
#include "editor/stage/work.hpp"
#include "engine/app/cmd/version.hpp"

namespace tavik::stage_project {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kEditorVersion = cmd::kProductVersion;
constexpr std::chrono::minutes kBuildLimit{15};
constexpr std::string_view kStopped =
    "发布被中断：收到停止信号，这个版本没有发布；已发布的版本和当前版本指针没有改动";

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A settings file below the project root, read by descriptor from the root
// without following a link on the way (what it holds goes into the version);
// missing, unreadable or a link: an empty object.
json read_json_or_empty(const fs::path& root, std::string_view rel) {
  try {
    return read_project_json(root, rel);
  } catch (const Error&) {
    return json::object();
  }
}

void append_lines(std::vector<std::string>& log, std::string_view out) {
  std::string text = text::to_valid_utf8_lossy(out);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    log.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

bool sdk_referenced(const fs::path& project) {
  static const std::vector<std::string> skip{"node_modules", "publish", "dist", ".git", ".qvx"};
  int seen = 0;
  bool found = false;
  fsx::walk(project, [&](const fsx::WalkEntry& e) {
    if (++seen > 4000) return fsx::WalkStep::stop;
    if (e.type == fsx::EntryType::folder)
      return std::find(skip.begin(), skip.end(), e.name) == skip.end() ? fsx::WalkStep::next : fsx::WalkStep::skip;
    if (!e.is_readable_file()) return fsx::WalkStep::next;
    std::string ext = lower_extension(e.path);
    if (ext != "html" && ext != "htm" && ext != "js" && ext != "mjs" && ext != "css" && ext != "json")
      return fsx::WalkStep::next;
    // A file past the project files' bound is no page or script of ours: not read.
    if (e.size > kMaxProjectFileBytes) return fsx::WalkStep::next;
    std::string body;
    if (read_whole(e.path, body, kMaxProjectFileBytes + 1) != 0 || body.size() > kMaxProjectFileBytes ||
        !text::is_valid_utf8(body))
      return fsx::WalkStep::next;
    if (body.find("/sdk/") == std::string::npos) return fsx::WalkStep::next;
    found = true;
    return fsx::WalkStep::stop;
  });
  return found;
}

std::string builtin_skill_version() {
  auto files = ai_files();
  if (files.builtin_skill_version) return files.builtin_skill_version();
  return std::string(kDefaultSkillVersion);
}

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void reach(std::string_view step) {
  if (const auto& hook = step_hook()) hook(step);
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Writes `name` into the version being built through the common writer
// (after the step of that name); the failure's text, or nothing.
std::optional<std::string> write_whole(OwnRunFolder& run, const std::string& name, std::string_view bytes) {
  try {
    reach(name);
  } catch (const Error& e) {
    return e.message();
  }
  run.check();
  try {
    fsx::write_at(run.dir(), name, bytes);
    return std::nullopt;
  } catch (const Error& e) {
    return e.message();
  }
}

// Copies a folder into the version: only regular files (and links to files
// inside the project) go in; every other link and special file is left out
// with a warning line, so no byte from outside the project is published.
// Skip names are compared exactly. The destination is reached from the
// project by descriptor; the run is checked for a stop at every entry.
std::uint64_t copy_into_version(const fs::path& project, const fs::path& from, const fs::path& to,
                                std::vector<std::string> skip, std::vector<std::string>& log, OwnRunFolder& run) {
  fsx::CopyOptions o;
  o.links = fsx::LinkCopy::inside;
  o.within = project;
  o.dest_within = project;
  // Read by descriptor from the project root, never through a link on the
  // way; a file written meanwhile fails the publish instead of going in half.
  o.from_within = project;
  o.whole_files = true;
  o.skip_name = [skip = std::move(skip), &run](std::string_view name) {
    reach("copying");
    run.check();
    // A writer's temporary file (one being written, or one a stopped writer
    // left) is never part of a version.
    return std::find(skip.begin(), skip.end(), name) != skip.end() || fsx::is_atomic_temp_name(name);
  };
  // Within a large file too.
  o.check = [&run] { run.check(); };
  o.left_out = [&](const fsx::WalkEntry& e) {
    const fs::path rel = e.path.lexically_relative(project);
    const std::string shown = text::to_valid_utf8_lossy(rel.empty() ? e.rel : rel.generic_string());
    if (e.type == fsx::EntryType::link) {
      log.push_back(fmt::format("警告：跳过链接 {}（指向工程外或指向目录，不进产物）", shown));
    } else if (e.type == fsx::EntryType::folder) {
      log.push_back(fmt::format("警告：跳过 {}（目录层级太深）", shown));
    } else {
      log.push_back(fmt::format("警告：跳过 {}（不是普通文件）", shown));
    }
  };
  return fsx::copy_tree(from, to, o);
}

// Copies the project's own regular file `name` (read by descriptor from the
// project root, never through a link) into the version; a link, folder or
// special file there is left out with a warning line, a missing one
// quietly. A file written while it is copied fails the publish.
void copy_project_file(const fsx::Dir& root, const std::string& name, OwnRunFolder& run,
                       std::vector<std::string>& log) {
  const int fd = ::openat(root.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return;
  struct stat before {};
  if (fd < 0 || ::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    if (fd >= 0) ::close(fd);
    log.push_back(fmt::format("警告：跳过 {}（不是工程内的普通文件）", name));
    return;
  }
  std::string bytes;
  const fsx::BoundedRead got = fsx::read_open_at_most(fd, kMaxProjectFileBytes, bytes);
  struct stat after {};
  const bool same = ::fstat(fd, &after) == 0 && after.st_size == before.st_size &&
                    after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                    bytes.size() == static_cast<std::size_t>(before.st_size);
  ::close(fd);
  if (got.err != 0) throw Error(fmt::format("复制 {} 失败：{}", name, errno_text(got.err)));
  if (got.too_big) throw Error(fsx::too_large_refusal(root.path() / name, got.size, kMaxProjectFileBytes));
  if (!same) throw Error(fmt::format("复制 {} 失败：文件在复制时被改动了", name));
  fsx::write_at(run.dir(), name, bytes, before.st_mode & 0777);
}

// The files the SDK ships to pages: its package description and its
// sources. Tests, build files and development settings stay behind.
std::uint64_t copy_sdk(const fs::path& project, const fs::path& sdk, OwnRunFolder& run) {
  std::uint64_t n = 0;
  std::error_code ec;
  fsx::Dir to = run.dir().sub("sdk", true);
  if (fs::is_regular_file(sdk / "package.json", ec)) {
    fsx::copy_regular_file(sdk / "package.json", to, "package.json");
    ++n;
  }
  run.check();
  if (fs::is_directory(sdk / "src", ec)) n += copy_dir(sdk / "src", run.path() / "sdk" / "src", {"node_modules"}, true, project);
  return n;
}

PublishResult stopped(std::vector<std::string>& log) {
  PublishResult r;
  r.log = fmt::to_string(fmt::join(log, "\n"));
  return r;
}

// A version that could not be written whole: nothing of it stays.
PublishResult unfinished(std::vector<std::string>& log, std::string line) {
  log.push_back(std::move(line));
  log.push_back("发布失败：这个版本没能完整写出（磁盘满了？），半成品已删掉；已发布的版本和当前版本指针没有改动");
  return stopped(log);
}

// Puts `from` in the place of `to`, both in `publish`: exchanged in one step
// when `to` exists (`from` then holds the replaced folder), else renamed
// there. 0 or errno.
int swap_in(const fsx::Dir& publish, const std::string& from, const std::string& to, const std::string& aside,
            bool had_old) {
  const int d = publish.fd();
  auto rename2 = [d](const std::string& a, const std::string& b, unsigned flags) {
    return static_cast<int>(::syscall(SYS_renameat2, d, a.c_str(), d, b.c_str(), flags));
  };
  if (!had_old) return rename2(from, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
  if (rename2(from, to, RENAME_EXCHANGE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the exchange: two renames, with the replaced
  // version under a name the next list or publish puts back after a crash.
  if (::renameat(d, to.c_str(), d, aside.c_str()) != 0) return errno;
  if (::renameat(d, from.c_str(), d, to.c_str()) != 0) {
    const int e = errno;
    (void)::renameat(d, aside.c_str(), d, to.c_str());
    return e;
  }
  return ::renameat(d, aside.c_str(), d, from.c_str()) == 0 ? 0 : errno;
}

// Why what stands at the version's name in `publish` after the exchange is
// not the folder `run` filled (held open): a link, or another folder, put
// at the run's temporary name meanwhile. Nothing when it is that folder.
std::optional<std::string> placed_refusal(const fsx::Dir& publish, const std::string& version,
                                          const OwnRunFolder& run) {
  struct stat held {}, placed {};
  if (::fstat(run.dir().fd(), &held) == 0 &&
      ::fstatat(publish.fd(), version.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(placed.st_mode) &&
      placed.st_dev == held.st_dev && placed.st_ino == held.st_ino)
    return std::nullopt;
  const std::string shown = "publish/" + text::to_valid_utf8_lossy(run.name());
  if (S_ISLNK(placed.st_mode)) return fmt::format("正在写的产物目录「{}」被换成了链接", shown);
  return fmt::format("正在写的产物目录「{}」在发布时被换过", shown);
}

// One publish of a version of a project at a time in this process: its
// hidden folders (".new-{version}-{pid}", ".old-…", ".blocked-…") are named
// by version and process, so a second publish of that version started
// meanwhile (another window, an MCP client) is refused instead of emptying
// the first one's folder. Publishes in other processes have folders of
// their own and take turns at the swap (VersionsLock).
class VersionBeingPublished {
public:
  VersionBeingPublished(const fs::path& project, const std::string& version) : key_(key_of(project, version)) {
    std::lock_guard lock(mu());
    if (!busy().insert(key_).second)
      throw Error(fmt::format("版本 {} 正在发布：这个工程的同一版本已有一次发布在进行，等它结束后再发布", version));
  }
  ~VersionBeingPublished() {
    std::lock_guard lock(mu());
    busy().erase(key_);
  }
  VersionBeingPublished(const VersionBeingPublished&) = delete;
  VersionBeingPublished& operator=(const VersionBeingPublished&) = delete;

private:
  // The project folder by identity, so that two spellings of one folder meet.
  static std::string key_of(const fs::path& project, const std::string& version) {
    struct stat st {};
    if (::stat(project.c_str(), &st) == 0) return fmt::format("{}:{}/{}", st.st_dev, st.st_ino, version);
    return project.string() + '\0' + version;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& busy() {
    static std::set<std::string> s;
    return s;
  }
  std::string key_;
};

}  // namespace

nlohmann::ordered_json to_json(const PublishResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["outDir"] = r.out_dir;
  j["log"] = r.log;
  j["fileCount"] = r.file_count;
  j["issues"] = nlohmann::ordered_json::array();
  for (const auto& i : r.issues) j["issues"].push_back(to_json(i));
  return j;
}

void set_publish_step_hook(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }

std::optional<fs::path> npm_path() {
  auto rt = node_runtime();
  if (!rt) return std::nullopt;
  return rt->npm;
}

PublishResult publish_work(std::string_view project_dir, std::string_view version_in) {
  fs::path project = resolve_stage_project_dir(project_dir);
  std::string version(text::trim(version_in));
  if (!is_version_name(version)) throw Error("版本号只能包含字母、数字、点、横线、下划线");
  const VersionBeingPublished running(project, version);
  // A project file past its bound is refused by name before anything is built or copied.
  refuse_oversized_project_files(project);

  std::vector<std::string> log;
  std::error_code ec;

  bool built = false;
  if (fs::exists(project / "package.json", ec)) {
    json pkg = read_json_or_empty(project, "package.json");
    built = pkg.is_object() && pkg.contains("scripts") && pkg["scripts"].is_object() &&
            pkg["scripts"].contains("build") && pkg["scripts"]["build"].is_string();
  }

  if (built) {
    auto npm = npm_path();
    log.push_back(fmt::format("$ npm run build（{}）", display_path(project)));
    if (npm) log.push_back(fmt::format("npm: {}", display_path(*npm)));
    ChildSpec spec = npm_command({"run", "build"});
    spec.cwd = project;
    ChildResult child;
    try {
      child = run_child(spec, kBuildLimit);
    } catch (const Error& e) {
      log.push_back(fmt::format("无法执行 npm run build：{}", e.message()));
      log.push_back("提示：确认 Node.js 已安装，且 npm 在 PATH 里（或从 dev.cmd 启动）");
      return stopped(log);
    }
    append_lines(log, child.out);
    append_lines(log, child.err);
    if (child.timed_out) {
      log.push_back(fmt::format("构建超时（{} 分钟），已结束", kBuildLimit.count()));
      return stopped(log);
    }
    if (child.exit_code != 0) {
      log.push_back(fmt::format("构建失败（退出码 {}）", child.exit_code));
      return stopped(log);
    }
  }

  // The new version is filled beside the old one and swapped in only when
  // complete, so a failed publish keeps the good version there. Everything
  // in publish/ is made, written, renamed and removed by descriptor from the
  // project: a link on the way refuses the publish, naming it.
  const auto publish = std::make_shared<const fsx::Dir>(std::move(*open_publish_folder(project, true)));
  const fs::path out = publish->path() / version;
  // What stopped runs left (hidden copies, a version moved aside) first.
  {
    VersionsLock held(project);
    tidy_publish_folder(*publish, false, &log);
  }
  // Stopped by SIGINT or SIGTERM at its next check; removed on every way out.
  OwnRunFolder temp(publish, fmt::format(".new-{}-{}", version, ::getpid()), std::string(kStopped));
  reach("folder");
  temp.check();

  if (built) {
    if (!fs::is_directory(project / "dist", ec)) {
      log.push_back("构建成功但没有 dist/ 目录");
      return stopped(log);
    }
    log.push_back("$ 复制 dist/ → 产物");
    if (!fsx::is_within(project, project / "dist")) {
      log.push_back("警告：dist/ 指向工程外，不进产物");
    } else {
      copy_into_version(project, project / "dist", temp.path(), {}, log, temp);
    }
    const fsx::Dir root = fsx::open_root(project);
    for (const char* name : {"project.json", "stage.json"}) {
      temp.check();
      copy_project_file(root, name, temp, log);
    }
    if (fs::is_directory(project / "assets", ec)) {
      if (!fsx::is_within(project, project / "assets")) {
        log.push_back("警告：assets/ 指向工程外，不进产物");
      } else {
        copy_into_version(project, project / "assets", temp.path() / "assets", {}, log, temp);
      }
    }
  } else {
    log.push_back("没有 package.json 的 build 脚本 → 按静态工程打包");
    copy_into_version(project, project, temp.path(), {"node_modules", "publish", ".git", ".qvx"}, log, temp);
  }

  if (sdk_referenced(project)) {
    if (auto sdk = sdk_dir()) {
      log.push_back("$ 复制 SDK → 产物/sdk");
      copy_sdk(project, *sdk, temp);
    } else {
      log.push_back("警告：工程引用了 /sdk/，但没找到 SDK 目录");
    }
  }

  reach("filled");
  temp.check();

  json proj = read_json_or_empty(project, "project.json");
  if (!proj.is_object()) proj = json::object();
  std::string new_name = proj.contains("name") && proj["name"].is_string() ? proj["name"].get<std::string>() : "未命名作品";
  json work = json::object();
  try {
    work = ensure_work_json(project, new_name);
  } catch (const Error&) {
  }
  if (!work.is_object()) work = json::object();
  auto stored = [](const json& obj, const char* key, json fallback) { return obj.contains(key) ? obj[key] : fallback; };
  json wj;
  wj["schemaVersion"] = 1;
  wj["id"] = stored(work, "id", "");
  wj["name"] = work.contains("name") && work["name"].is_string() ? work["name"] : json(new_name);
  wj["version"] = version;
  wj["entry"] = proj.contains("entry") && proj["entry"].is_string() ? proj["entry"] : json("index.html");
  wj["cover"] = stored(work, "cover", "");
  wj["design"] = stored(proj, "design", json::array({1920, 1080}));
  wj["screens"] = proj.contains("screens") && proj["screens"].is_array() ? proj["screens"].size() : 1;
  wj["durationSec"] = proj.contains("durationSec") && proj["durationSec"].is_number_unsigned() ? proj["durationSec"] : json(0);
  wj["author"] = stored(work, "author", "");
  wj["source"] = {{"projectDir", display_path(project)}, {"editorVersion", kEditorVersion}};
  json sdk_pkg = read_json_or_empty(project, "src/lib/sdk/package.json");
  wj["dependencies"] = {{"sdk", sdk_pkg.is_object() && sdk_pkg.contains("version") && sdk_pkg["version"].is_string()
                                    ? sdk_pkg["version"]
                                    : json("builtin")}};
  wj["publishedAtMs"] = now_ms();
  {
    std::string text;
    try {
      text = pretty(wj);
    } catch (const std::exception& e) {
      return unfinished(log, fmt::format("work.json 序列化失败：{}", e.what()));
    }
    if (auto err = write_whole(temp, "work.json", text); !err) {
      log.push_back("作品元数据：work.json");
    } else {
      return unfinished(log, fmt::format("写 work.json 失败：{}", *err));
    }
  }

  temp.check();
  inline_share_page(temp.dir(), log);

  // The new build is checked where it was made; only a build that passes
  // takes the version's place, so a blocked one never replaces a published
  // version.
  PublishResult r;
  r.issues = check_references(temp.dir());
  reach("checked");
  temp.check();

  try {
    json skill = read_project_json(project, ".codebuddy/skills/tavik-content/skill.json");
    std::string builtin = builtin_skill_version();
    if (skill.is_object() && skill.contains("version") && skill["version"].is_string() &&
        skill["version"].get<std::string>() != builtin) {
      r.issues.push_back({"warn", "skill-outdated",
                          fmt::format("工程内技能 {}，内置 {}；建议在编辑器里点「同步技能」或跑 qvx skill sync",
                                      skill["version"].get<std::string>(), builtin),
                          ".codebuddy/skills/tavik-content/skill.json"});
    }
  } catch (const Error&) {
  }

  std::size_t errors = 0;
  for (const auto& i : r.issues) errors += i.level == "error" ? 1 : 0;
  log.push_back(fmt::format("引用体检：{} error / {} warn", errors, r.issues.size() - errors));
  for (const auto& i : r.issues) {
    log.push_back(fmt::format("[{}] {}  {}  {}", i.level == "error" ? "ERROR" : "WARN ", i.code, i.file, i.detail));
  }
  if (errors > 0) {
    // The blocked build is kept aside for checking, under a hidden name
    // that is no version; the published version stays as it was.
    const std::string blocked = fmt::format(".blocked-{}", version);
    bool kept = false;
    VersionsLock held(project);
    try {
      fsx::remove_at(*publish, blocked);
      temp.settle([&] { fsx::rename_at(*publish, temp.name(), *publish, blocked); });
      kept = true;
    } catch (const Error&) {
      temp.check();
    }
    r.out_dir = display_path(kept ? publish->path() / blocked : out);
    log.push_back(!kept ? "发布被阻止：先按上面的清单修引用（已发布的版本没有改动）"
                        : fmt::format("发布被阻止：先按上面的清单修引用（没通过的产物放在 {} 便于核对，已发布的版本没有改动）",
                                      r.out_dir));
    r.log = fmt::to_string(fmt::join(log, "\n"));
    return r;
  }

  json manifest;
  manifest["schemaVersion"] = 1;
  manifest["version"] = version;
  manifest["generatedAtMs"] = now_ms();
  std::vector<AssetHash> assets;
  if (const auto held = temp.dir().try_sub("assets")) assets = asset_hashes_of(*held);
  temp.check();
  manifest["assets"] = json::array();
  for (const auto& a : assets) manifest["assets"].push_back({{"rel", a.rel}, {"size", a.size}, {"sha256", a.sha256}});
  json content = read_json_or_empty(project, ".qvx/content.json");
  manifest["prefabs"] = content.is_object() && content.contains("prefabs") ? content["prefabs"] : json::array();
  {
    std::string text;
    try {
      text = pretty(manifest);
    } catch (const std::exception& e) {
      return unfinished(log, fmt::format("内容清单序列化失败：{}", e.what()));
    }
    if (auto err = write_whole(temp, "content-manifest.json", text); !err) {
      log.push_back(fmt::format("内容清单：content-manifest.json（{} 个素材带 sha256）", assets.size()));
    } else {
      return unfinished(log, fmt::format("写内容清单失败：{}", *err));
    }
  }

  // A finished version holds only what the publish wrote; a link in it
  // (one put there while it was made) would serve what lies outside.
  auto refused_link = [&log](const std::string& why) {
    log.push_back(fmt::format("发布失败：{}；这个版本没有发布，已发布的版本和当前版本指针没有改动", why));
    return stopped(log);
  };
  if (const auto why = version_link_refusal(temp.dir())) return refused_link(*why);
  reach("links-checked");

  // The complete folder takes the version's name in one exchange, so the
  // name is never empty; the pointer then names it. When the pointer cannot
  // be written the exchange is undone. An interrupt waits for both, and
  // none begins once a stop was asked.
  const std::string aside = fmt::format(".old-{}-{}", version, ::getpid());
  std::optional<std::string> failure, link_out;
  // Another writer of the versions (a deletion or roll-back, a publish in
  // another window or program) waits until this one has named its version
  // and tidied, and this one waits for it.
  VersionsLock held(project);
  temp.settle([&] {
    const bool had_old = fsx::kind_at(*publish, version) != fsx::Kind::none;
    if (const int e = swap_in(*publish, temp.name(), version, aside, had_old)) {
      failure = fmt::format("创建产物目录失败：{}", errno_text(e));
      return;
    }
    // Undoes the exchange: the replaced version (or nothing) takes the
    // version's name again, and the new one its temporary name. 0 or errno.
    auto put_back = [&] {
      if (had_old) return swap_in(*publish, temp.name(), version, aside, true);
      return ::renameat(publish->fd(), version.c_str(), publish->fd(), temp.name().c_str()) == 0 ? 0 : errno;
    };
    reach("swapped");
    // What took the version's name is the folder this run filled: its
    // temporary name, open to anyone until the exchange, may have been
    // given to a link or another folder meanwhile. Then the exchange is
    // undone, naming it.
    std::optional<std::string> why = placed_refusal(*publish, version, temp);
    // The version as it stands in its place, looked at again under the
    // lock: a link put into it after the check above (its folder was open
    // to anyone until the exchange) is found here, and the exchange undone.
    if (!why) why = version_link_refusal(temp.dir());
    if (why) {
      if (const int back = put_back(); back != 0)
        why = fmt::format("{}（换回原来的版本也失败：{}，当前版本指针没有改动）", *why, errno_text(back));
      link_out = std::move(why);
      return;
    }
    // The pointer as it was, to be put back when the last look below finds
    // a link.
    std::optional<std::string> pointer;
    bool pointer_read = true;
    try {
      pointer = fsx::read_at(*publish, "current.json", std::size_t{1} << 20);
    } catch (const Error&) {
      pointer_read = false;  // not ours to put back: then left as it is
    }
    try {
      reach("current.json");
      set_current_version(*publish, version);
      // The last look, under the lock with the pointer written: a link put
      // into the version while it was looked at above is found here, and
      // the version and its pointer are put back as they were.
      reach("pointed");
      if (auto late = version_link_refusal(temp.dir())) {
        const int back = put_back();
        try {
          if (pointer) fsx::write_at(*publish, "current.json", *pointer);
          else if (pointer_read) set_current_version(*publish, std::nullopt);
        } catch (const Error& e) {
          late = fmt::format("{}（当前版本指针没能换回：{}）", *late, e.message());
        }
        if (back != 0) late = fmt::format("{}（换回原来的版本也失败：{}）", *late, errno_text(back));
        link_out = std::move(late);
        return;
      }
    } catch (const Error& e) {
      const int back = put_back();
      if (back == 0) {
        failure = fmt::format("写当前版本指针失败：{}", e.message());
      } else {
        // The new version stays in place (the replaced one goes); only the
        // pointer is behind.
        log.push_back(fmt::format("警告：写当前版本指针失败：{}（换回原来的版本也失败：{}）", e.message(),
                                  errno_text(back)));
      }
    }
  });
  if (link_out) return refused_link(*link_out);
  if (failure) return unfinished(log, *failure);
  // What the temporary name holds now is the replaced version.
  temp.remove();
  r.out_dir = display_path(out);
  r.file_count = count_files(out);

  log.push_back(fmt::format("完成：{} 个文件", r.file_count));
  log.push_back(fmt::format("产物目录：{}", r.out_dir));
  // Blocked builds are only kept until a version is published.
  tidy_publish_folder(*publish, true, &log);
  r.ok = true;
  r.log = fmt::to_string(fmt::join(log, "\n"));
  return r;
}

}  // namespace tavik::stage_project
