/*
 * Carries out the calls of the MCP tools: call_tool picks a handler by name, and the handler
 * returns a JSON value or throws an Error with the text to show. The handlers that need a project
 * get its folder from session_project_dir, which settles under session_mu whether the session's
 * own project or the editor's one counts. File handlers test the path first as text, then resolved
 * through links, and finally open it by descriptor. Preview control and injection only emit events
 * through AppHost, so they first make sure that a host exists and that a page listens.
 * strict_equal and devices_unchanged let write_file refuse edits to a project's devices.
 */
#include "editor/mcp/tools.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/json_generic.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "editor/mcp/screenshot.hpp"
#include "editor/preview/vite.hpp"
#include "editor/publish/stage_publish.hpp"
#include "editor/publish/stage_refs.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/lint.hpp"

namespace tavik::stage_mcp {

using json = nlohmann::json;

namespace {

// Both the default and the ceiling of "maxBytes": 524288 bytes.
constexpr std::uint64_t kReadLimit = 512 * 1024;
// Only this many leading bytes are searched for a NUL, so a file whose first NUL comes later is
// still returned as text.
constexpr std::size_t kBinaryProbe = 4096;

constexpr std::string_view kNoProject = "还没有工程：先在编辑器里打开一个工程，或调 stage_open_project";
constexpr std::string_view kBadPath = "路径不合法";
constexpr std::string_view kOutside = "路径越界";
constexpr std::string_view kWriteNote =
    "已写盘。编辑器界面有自己的内存状态：请让用户重新打开工程/刷新后再继续改同一文件，避免两边互相覆盖。";
constexpr std::string_view kDevicesReadonly =
    "E_DEVICES_READONLY：设备只能由人在设计器里拖入/修改。请让用户添加「输入输出模块」并配置端口，然后告诉我设备 id "
    "与端口号，我再写代码。";

// Compared with the lower-case extension of the resolved file; a file whose extension is not
// listed is refused before it is opened.
const char* const kTextExtensions[] = {"ts", "js", "mjs", "json", "md", "html", "css", "scss", "txt", "yml", "yaml"};

// Gives null for a missing key and for a value that is no object, so lookups can be chained on
// untrusted JSON without type checks. A missing key and an explicit null look the same to the
// caller.
json member(const json& v, const char* key) {
  if (v.is_object()) {
    auto it = v.find(key);
    if (it != v.end()) return *it;
  }
  return nullptr;
}

std::size_t array_size(const json& v) { return v.is_array() ? v.size() : 0; }

// Tests with contains first because at() throws when a step of the path is missing; the result is
// then null.
json pointer(const json& v, const char* ptr) {
  json::json_pointer p(ptr);
  return v.contains(p) ? v.at(p) : json();
}

// The pieces of a "/"-separated relative path; "路径不合法" for an empty or
// ".." piece, or a NUL anywhere.
void check_pieces(std::string_view rel) {
  // The NUL test comes first since a C path ends at a NUL: the system would open a shorter path
  // than the one checked here.
  if (rel.find('\0') != std::string_view::npos) throw Error(std::string(kBadPath));
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    std::string_view piece = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, trailing or doubled slash yields an empty piece, so "/etc", "src/" and
    // "src//a.ts" all throw. A "." piece passes.
    if (piece.empty() || piece == "..") throw Error(std::string(kBadPath));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

// True when `inner` equals `root` or lies below it, compared by components.
bool within(const fs::path& root, const fs::path& inner) {
  // Comparing components rather than characters keeps "/w/proj2" out of "/w/proj". Nothing is
  // resolved here: a ".." counts as an ordinary name, so callers rule it out or resolve the paths
  // first.
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

fs::path project_of(McpServerState& state) { return session_project_dir(state); }

// ---- the five file tools ----

json open_project(McpServerState& state, const json& args) {
  // The folder is checked before the session is touched, so a failed open leaves the earlier
  // project in force.
  const std::string path = required_str(args, "path");
  fs::path folder = stage_project::resolve_stage_project_dir(path);
  std::error_code ec;
  if (!fs::exists(folder / "project.json", ec))
    throw Error(fmt::format("不是Tavik工程（缺 project.json）：{}", path));
  auto editor = state.current_project ? state.current_project() : std::nullopt;
  {
    // The editor's project is stored along with the chosen one, because session_project_dir drops
    // the session's project once the editor's differs from the one seen. With A in the editor and
    // B opened here, later calls use B until the editor moves on to C; then they use C.
    std::lock_guard lock(state.session_mu);
    state.session.project = stage_project::display_path(folder);
    state.session.editor_project_seen = editor;
  }
  return project_status(folder);
}

json list_content(McpServerState& state) {
  const fs::path folder = project_of(state);
  json manifest;
  bool exists = false;
  try {
    manifest = stage_project::read_project_json(folder, ".qvx/content.json");
    exists = true;
  } catch (const stage_project::FileTooBig&) {
    // A manifest past the size bound is reported to the caller; the other read failures below
    // merely count as "no manifest yet".
    throw;
  } catch (const std::exception&) {
  }
  // The names under src/scenes and assets, listed by the one walker: a
  // link at src, src/scenes or assets (or any entry that is one) is never
  // followed; only files (and links to files inside the project) are named.
  std::vector<std::string> scenes, asset_files;
  fsx::walk(
      folder,
      [&](const fsx::WalkEntry& e) {
        // Folders other than these three are skipped whole, so the walk does not spend time in
        // large trees such as node_modules.
        if (e.type == fsx::EntryType::folder)
          return e.rel == "src" || e.rel == "src/scenes" || e.rel == "assets" ? fsx::WalkStep::next
                                                                                : fsx::WalkStep::skip;
        if (!e.is_readable_file()) return fsx::WalkStep::next;
        // Depth counts from 1 for the project's own entries: "src/scenes/a.ts" has depth 3 and
        // "assets/a.png" depth 2. Files deeper below either folder are not listed. Names are made
        // valid UTF-8 because the JSON library throws when it serialises other bytes.
        if (e.depth == 3 && e.rel.rfind("src/scenes/", 0) == 0) scenes.push_back(text::to_valid_utf8_lossy(e.rel));
        else if (e.depth == 2 && e.rel.rfind("assets/", 0) == 0) asset_files.push_back(text::to_valid_utf8_lossy(e.rel));
        return fsx::WalkStep::next;
      },
      fsx::WalkOptions{{}, 3});
  std::sort(scenes.begin(), scenes.end());
  json assets;
  // The manifest's list wins when it is an array. Otherwise the files found on disk stand in, with
  // the kind "unknown" and no tags, so callers get an array either way.
  if (exists && manifest.is_object() && manifest.contains("assets") && manifest["assets"].is_array()) {
    assets = manifest["assets"];
  } else {
    assets = json::array();
    for (const auto& rel : asset_files)
      assets.push_back({{"rel", rel}, {"kind", "unknown"}, {"tags", json::array()}});
  }
  json prefabs = exists ? member(manifest, "prefabs") : json();
  if (prefabs.is_null()) prefabs = json::array();
  return json{{"manifest",
               {{"path", ".qvx/content.json"}, {"exists", exists},
                {"generatedAt", exists ? member(manifest, "generatedAt") : json()}}},
              {"prefabs", prefabs},
              {"assets", assets},
              {"scenes", scenes},
              {"hint", exists ? "清单是保存时的快照；改过 prefab/素材后让编辑器再保存一次"
                              : "还没有 .qvx/content.json：让编辑器保存一次工程（清单由前端解析 prefab 后生成）"}};
}

// "maxBytes" can lower the limit but not raise it. A negative, fractional or non-numeric value is
// ignored and gives the full limit, while 0 is taken as it is and gives an empty text.
std::uint64_t read_limit(const json& args) {
  if (!args.is_object()) return kReadLimit;
  auto it = args.find("maxBytes");
  if (it == args.end()) return kReadLimit;
  // The unsigned case goes first because is_number_integer is also true for unsigned values, and
  // one above the int64 range would turn negative in the signed branch and be ignored.
  if (it->is_number_unsigned()) return std::min<std::uint64_t>(it->get<std::uint64_t>(), kReadLimit);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()), kReadLimit);
  return kReadLimit;
}

json read_file(McpServerState& state, const json& args) {
  const fs::path folder = project_of(state);
  const std::string path = required_str(args, "path");
  const std::uint64_t limit = read_limit(args);
  // Backslashes are turned before the check, so that "..\x" is split into pieces and its ".."
  // found.
  const std::string rel = to_forward_slashes(path);
  check_pieces(rel);
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) throw Error(ec.message());
  // Resolves links and fails when the file does not exist. Both sides of the within test below are
  // resolved, so a project folder that is itself reached through a link still matches.
  const fs::path file = fs::canonical(folder / rel, ec);
  if (ec) throw Error(fmt::format("文件不存在：{}", path));
  if (!within(root, file)) throw Error(ErrorKind::outside_project, std::string(kOutside));
  // The extension is that of the link's destination, not of the name asked for: "notes.md" linked
  // to "a.png" is refused.
  const std::string ext = stage_project::lower_extension(file);
  if (std::find(std::begin(kTextExtensions), std::end(kTextExtensions), ext) == std::end(kTextExtensions))
    throw Error(fmt::format("不是文本文件（只读代码/JSON/MD）：{}", path));
  // The file is opened once and checked where it lies on that descriptor:
  // a link swapped in after the check above cannot bring an outside file in.
  const int fd = fsx::open_regular_within(root, file);
  if (fd < 0) {
    // errno is copied at once, since the calls that build the message may overwrite it.
    const int err = errno;
    if (err == EXDEV) throw Error(ErrorKind::outside_project, std::string(kOutside));
    if (err == ESTALE) throw Error(fmt::format("读不到 {}：文件在读的同时一再被改写替换，稍后再读", path));
    throw Error(fmt::format("读不到 {}：{}", path, std::generic_category().message(err)));
  }
  struct stat st {};
  // The size reported is that of the whole file, even when the text is cut; 0 if it cannot be had.
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Read one byte past the limit to learn whether the file is longer; a
  // FIFO or device is refused without waiting on it.
  std::string bytes;
  // With a limit of 10, a file of 25 bytes gives 11 here, is cut to 10 and marked truncated; a
  // file of exactly 10 gives 10 and is not. The descriptor is closed before the error is looked
  // at, so the throw does not leak it.
  const int e = stage_project::read_open(fd, bytes, static_cast<std::size_t>(limit) + 1);
  ::close(fd);
  if (e != 0) throw Error(fmt::format("读不到 {}：{}", path, std::generic_category().message(e)));
  bool truncated = false;
  if (bytes.size() > limit) {
    // The cut may fall inside a multi-byte character; the lossy conversion at the return turns the
    // broken tail into valid UTF-8.
    bytes.resize(static_cast<std::size_t>(limit));
    truncated = true;
  }
  if (std::string_view(bytes).substr(0, kBinaryProbe).find('\0') != std::string_view::npos)
    throw Error(fmt::format("二进制文件不在 MCP 里读：{}", path));
  return json{{"path", path}, {"size", size}, {"truncated", truncated}, {"text", text::to_valid_utf8_lossy(bytes)}};
}

// Turns the parser's ReadError into an Error that names the file, so the caller learns which text
// was malformed. Nothing has been written at that point.
json parse_written_json(const std::string& path, const std::string& text) {
  try {
    return tavik::json::parse_generic_checked(text);
  } catch (const tavik::json::ReadError& e) {
    throw Error(fmt::format("{} 不是合法 JSON：{}", path, e.bare()));
  }
}

// The refusals all come before the write: allowed names, SDK copy, path pieces, JSON syntax,
// unchanged devices, then where the resolved target lies. A refused call therefore leaves the file
// as it was.
json write_file(McpServerState& state, const json& args) {
  const fs::path folder = project_of(state);
  const std::string path = required_str(args, "path");
  const std::string text = required_str(args, "text");
  const std::string rel = to_forward_slashes(path);
  // The text is compared as given, so "./project.json" is refused. "src/../project.json" gets past
  // this test but is stopped by check_pieces for its "..".
  if (rel != "project.json" && rel != "stage.json" && !rel.starts_with("src/"))
    throw Error(fmt::format("只允许写 src/**、project.json、stage.json（素材/产物的二进制请用 shell）：{}", path));
  // The second comparison ends in a slash so that a sibling such as "src/lib/sdk2" stays writable.
  // It expects a path relative to the project, in normal form.
  const auto in_sdk = [](const fs::path& p) {
    const std::string s = p.generic_string();
    return s == "src/lib/sdk" || s.starts_with("src/lib/sdk/");
  };
  // Normalising first catches spellings such as "src/./lib/sdk/a.ts", which the plain prefix would
  // miss.
  if (in_sdk(fs::path(rel).lexically_normal()))
    throw Error("src/lib/sdk 是编辑器同步的 SDK 副本，不要手改（用「新建元件」会自动同步）");
  check_pieces(rel);
  if (rel == "project.json" || rel == "stage.json") {
    json written = parse_written_json(path, text);
    if (rel == "project.json") {
      // Bounded, and never through a link: a project.json past the bound or
      // behind a link refuses the write, naming it.
      const std::string old_text = stage_project::read_project_file(folder, "project.json").value_or("");
      // A missing or unparsable old file counts as one without devices, so the new text may not
      // bring any in.
      json old = tavik::json::parse_generic(old_text);
      if (old.is_discarded()) old = json::object();
      if (!devices_unchanged(member(old, "devices"), member(written, "devices")))
        throw Error(std::string(kDevicesReadonly));
    }
  }
  const fs::path target = folder / rel;
  if (!within(folder, target)) throw Error(ErrorKind::outside_project, std::string(kOutside));
  // Links inside the project must not lead out: the existing part of the
  // target's path, resolved, has to stay inside the resolved project folder.
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) throw Error(ec.message());
  // weakly_canonical resolves the part that exists and appends the rest, so a new file in a new
  // folder can be checked before it is made; canonical would fail on it.
  fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec || !within(root, resolved)) throw Error(ErrorKind::outside_project, std::string(kOutside));
  // A link inside the project that leads into the SDK copy is the SDK too.
  if (in_sdk(resolved.lexically_relative(root)))
    throw Error("src/lib/sdk 是编辑器同步的 SDK 副本，不要手改（用「新建元件」会自动同步）");
  // Made and written by descriptor from the project folder: a link on the
  // way, also one swapped in after the checks above, refuses, naming it.
  const fsx::Dir dir = fsx::open_dir_within(folder, target.parent_path(), true);
  fsx::write_at(dir, target.filename().string(), text);
  return json{{"path", rel}, {"bytes", text.size()}, {"note", kWriteNote}};
}

// ---- validate, publish, preview, input, screenshot ----

json validate(McpServerState& state, const json& args) {
  const fs::path folder = project_of(state);
  const json deep_arg = member(args, "deep");
  // Only a JSON true asks for the deep check; the string "true" or the number 1 does not.
  const bool deep = deep_arg.is_boolean() && deep_arg.get<bool>();
  json report = json(stage_project::to_json(stage_project::lint_project(stage_project::display_path(folder), deep)));
  std::error_code ec;
  const fs::path dist = folder / "dist";
  // Only the project's own build output is checked: a dist that is a link,
  // or lies elsewhere once resolved, is passed over.
  const bool has_dist = fs::is_directory(fs::symlink_status(dist, ec)) && fsx::is_within(folder, dist);
  json issues = json::array();
  if (has_dist)
    for (const auto& issue : stage_project::check_references(dist)) issues.push_back(json(stage_project::to_json(issue)));
  // Tells an empty "refIssues" that means nothing was found from one that means no dist was looked
  // at.
  report["refChecked"] = has_dist;
  report["refIssues"] = std::move(issues);
  return report;
}

// A version that is missing, not a string or blank becomes "1.0.0"; others are trimmed, so " 2.1 "
// is published as "2.1".
json publish(McpServerState& state, const json& args) {
  const fs::path folder = project_of(state);
  const json v = member(args, "version");
  std::string version = "1.0.0";
  if (v.is_string()) {
    auto t = text::trim(v.get_ref<const std::string&>());
    if (!t.empty()) version = std::string(t);
  }
  return json(stage_project::to_json(stage_project::publish_work(stage_project::display_path(folder), version)));
}

using text::ascii_lower;

constexpr std::string_view kPreviewControlEvent = "qvx://preview-control";
constexpr std::string_view kInjectEvent = "qvx://inject";

// The front-end tools refuse, naming what is missing, when no page of the
// editor's window listens for their event.
void require_listener(McpServerState& state, std::string_view event) {
  // Dereferences state.app, so callers must have refused a null host before.
  if (auto missing = state.app->missing_listener(event)) throw Error(*missing);
}

// A "running" that is absent or not a boolean counts as not running.
bool preview_running() {
  const json info = stage_project::preview_info();
  const json running = member(info, "running");
  return running.is_boolean() && running.get<bool>();
}

// "open" waits for the preview to run; the other actions return as soon as the event is sent, so
// their "ok" does not say that the page has acted. The action is trimmed and lower-cased first: "
// Open " works as "open".
json preview_control(McpServerState& state, const json& args) {
  const std::string action = ascii_lower(text::trim(required_str(args, "action")));
  static const char* const kActions[] = {"open", "close", "reload", "pause", "play"};
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions))
    throw Error("action 只能是 open / close / reload / pause / play");
  if (!state.app) throw Error("当前宿主不支持预览控制（MCP 测试模式）");
  require_listener(state, kPreviewControlEvent);
  // Only a running preview can be reloaded, paused or played.
  if (action != "open" && action != "close" && !preview_running())
    throw Error(fmt::format("预览没有在运行（stage_preview_info 的 running 为 false），{} 没有对象：先 stage_preview_control open",
                            action));
  try {
    state.app->emit(kPreviewControlEvent, json{{"action", action}});
  } catch (const std::exception& e) {
    throw Error(fmt::format("发预览控制失败：{}", e.what()));
  }
  if (action == "open") {
    // The run tab starts the preview: the answer waits until it runs.
    const auto until = std::chrono::steady_clock::now() + state.preview_wait;
    // Polls every 50 ms and blocks the calling thread for up to preview_wait. The state is read
    // before the deadline, so a preview that already runs succeeds even with a wait of 0. The
    // steady clock keeps the wait unaffected by changes to the system time.
    while (!preview_running()) {
      if (std::chrono::steady_clock::now() >= until)
        throw Error(fmt::format("「运行」页签收到了 open，但预览在 {} 毫秒内没有启动（stage_preview_info 的 running 仍为 false）",
                                state.preview_wait.count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return json{{"ok", true}, {"action", action}, {"preview", stage_project::preview_info()}};
  }
  return json{{"ok", true}, {"action", action}};
}

// Arguments are checked before the host and the preview, so a malformed call gets the message
// about its argument whatever the editor's state.
json inject(McpServerState& state, const json& args) {
  const std::string device = required_str(args, "device");
  const std::string channel = required_str(args, "channel");
  auto require_text = [](const char* key, const std::string& value) {
    if (text::trim(value).empty())
      throw Error(fmt::format("参数 {} 不能为空：用「运行」页签里显示的设备 id 和通道名", key));
  };
  require_text("device", device);
  require_text("channel", channel);
  // Optional fields of the wrong type become null instead of failing the call; the payload in the
  // answer shows the caller what was really sent.
  auto text_or_null = [&](const char* key) {
    json v = member(args, key);
    return v.is_string() ? v : json();
  };
  // Integers are converted too, so the page gets coordinates in one number type: 3 is sent as 3.0.
  auto number_or_null = [&](const char* key) {
    json v = member(args, key);
    return v.is_number() ? json(v.get<double>()) : json();
  };
  json payload{{"device", device},
               {"channel", channel},
               {"value", member(args, "value")},
               {"phase", text_or_null("phase")},
               {"x", number_or_null("x")},
               {"y", number_or_null("y")},
               {"who", text_or_null("who")}};
  // A missing or non-string capability falls back to "edge", but an unknown string is refused, so
  // a misspelt one is not silently injected as an edge.
  json cap = member(args, "capability");
  const std::string capability = cap.is_string() ? cap.get<std::string>() : "edge";
  static const char* const kCaps[] = {"edge", "level", "presence", "position", "identity", "orientation"};
  if (std::find(std::begin(kCaps), std::end(kCaps), capability) == std::end(kCaps))
    throw Error("capability 只能是 edge / level / presence / position / identity / orientation");
  payload["capability"] = capability;
  if (!state.app) throw Error("当前宿主不支持注入（MCP 测试模式）");
  require_listener(state, kInjectEvent);
  if (!preview_running())
    throw Error("预览没有在运行（stage_preview_info 的 running 为 false），注入没有对象：先 stage_preview_control open");
  try {
    state.app->emit(kInjectEvent, payload);
  } catch (const std::exception& e) {
    throw Error(fmt::format("发注入失败：{}", e.what()));
  }
  return json{{"ok", true}, {"injected", payload}};
}

// The target is checked before the capture, so a refused path costs no picture. The same roots are
// passed on to write_screenshot.
json screenshot(McpServerState& state, const json& args) {
  if (!state.app) throw Error("当前宿主不支持截图（MCP 测试模式）");
  // A picture of a window without the run tab shows nothing of the work.
  require_listener(state, kPreviewControlEvent);
  std::optional<fs::path> target;
  json p = member(args, "path");
  if (p.is_string()) {
    auto t = text::trim(p.get_ref<const std::string&>());
    if (!t.empty()) target = fs::path(std::string(t));
  }
  // Where a picture may go: the system's temporary folder, or the `.qvx`
  // folder of the call's project.
  std::vector<fs::path> roots;
  std::error_code ec;
  // The temporary folder must be added first: the default file name below is placed in
  // roots.front().
  if (auto tmp = fs::temp_directory_path(ec); !ec) roots.push_back(tmp);
  if (target) {
    // Having no project is no error here; the picture may then go only to the temporary folder.
    try {
      roots.push_back(session_project_dir(state) / ".qvx");
    } catch (const Error&) {
    }
    // A relative path starts at the process's working directory, not at the project folder.
    if (target->is_relative()) target = fs::current_path(ec) / *target;
    check_screenshot_target(*target, roots);
  }
  Capture shot = state.app->capture_main_window();
  if (!target) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Without a requested path the project's folder is not added, so roots is empty exactly when
    // the temporary folder could not be had.
    if (roots.empty()) throw Error(fmt::format("写截图失败：{}", "no temporary folder"));
    target = roots.front() / fmt::format("qvx-mcp-shot-{}.bmp", ms < 0 ? 0 : ms);
  }
  write_screenshot(*target, shot, roots);
  return json{{"ok", true},
              {"path", stage_project::display_path(*target)},
              {"width", shot.width},
              {"height", shot.height}};
}

}  // namespace

// An empty string is accepted; handlers that need real text, such as inject, test for that
// themselves.
std::string required_str(const json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  throw Error(fmt::format("缺参数 {}（字符串）", key));
}

// The session's project lasts only while the editor's stays the same; opening another one in the
// editor, or closing it, drops the session's choice. Throws when neither side has a project.
fs::path session_project_dir(McpServerState& state) {
  // Asked before the lock is taken, so the provider's code does not run with session_mu held.
  std::optional<std::string> editor = state.current_project ? state.current_project() : std::nullopt;
  std::optional<std::string> folder;
  {
    std::lock_guard lock(state.session_mu);
    if (state.session.editor_project_seen != editor) {
      state.session.project.reset();
      state.session.editor_project_seen = editor;
    }
    folder = state.session.project ? state.session.project : editor;
  }
  if (!folder) throw Error(std::string(kNoProject));
  return stage_project::resolve_stage_project_dir(*folder);
}

std::string to_forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Only project.json is required, and its read error goes to the caller. A stage.json or manifest
// that cannot be read is reported as empty or absent, unless it is too big, which is an error for
// these as well.
json project_status(const fs::path& folder) {
  // Each read from the root by descriptor and bounded; a file past the bound
  // is refused, naming it.
  const json project = stage_project::read_project_json(folder, "project.json");
  json stage;
  try {
    stage = stage_project::read_project_json(folder, "stage.json");
  } catch (const stage_project::FileTooBig&) {
    throw;
  } catch (const std::exception&) {
    stage = json{{"screens", json::array()}};
  }
  json manifest;
  bool manifest_exists = false;
  try {
    manifest = stage_project::read_project_json(folder, ".qvx/content.json");
    manifest_exists = true;
  } catch (const stage_project::FileTooBig&) {
    throw;
  } catch (const std::exception&) {
  }
  json screens = json::array();
  if (json list = member(project, "screens"); list.is_array())
    for (const auto& s : list)
      screens.push_back(
          {{"id", member(s, "id")}, {"title", member(s, "title")}, {"design", member(s, "design")}, {"entry", member(s, "entry")}});
  const json stage_screens = member(stage, "screens");
  // Entries whose "objects" is no array add 0 but still count as screens: lists of 2 and 1 objects
  // and a third entry holding "x" give 3 screens and 3 objects.
  std::size_t objects = 0;
  if (stage_screens.is_array())
    for (const auto& s : stage_screens) objects += array_size(member(s, "objects"));
  json preload = pointer(project, "/assets/preload");
  // An absent "preload" becomes an empty array, whereas one set to null in the file stays null.
  if (!project.contains(json::json_pointer("/assets/preload"))) preload = json::array();
  return json{{"dir", stage_project::display_path(folder)},
              {"name", member(project, "name")},
              {"design", member(project, "design")},
              {"screens", screens},
              {"stage", {{"screens", array_size(stage_screens)}, {"objects", objects}}},
              {"devices", array_size(member(project, "devices"))},
              {"assets", {{"count", array_size(pointer(project, "/assets/items"))}, {"preload", preload}}},
              {"prefabs", {{"count", manifest_exists ? array_size(member(manifest, "prefabs")) : 0}}},
              {"manifest",
               {{"path", ".qvx/content.json"},
                {"exists", manifest_exists},
                {"generatedAt", manifest_exists ? member(manifest, "generatedAt") : json()}}},
              {"preview", stage_project::preview_info()}};
}

// Names must match exactly. A tool added to tools_list needs a branch here too, or calling it ends
// in the unknown-tool error. Failures leave as exceptions for the caller to turn into an answer.
json call_tool(McpServerState& state, std::string_view name, const json& args) {
  if (name == "stage_open_project") return open_project(state, args);
  if (name == "stage_status") return project_status(project_of(state));
  if (name == "stage_list_content") return list_content(state);
  if (name == "stage_read_file") return read_file(state, args);
  if (name == "stage_write_file") return write_file(state, args);
  if (name == "stage_validate") return validate(state, args);
  if (name == "stage_publish") return publish(state, args);
  if (name == "stage_preview_info") return stage_project::preview_info();
  if (name == "stage_preview_control") return preview_control(state, args);
  if (name == "stage_inject") return inject(state, args);
  if (name == "stage_screenshot") return screenshot(state, args);
  throw Error(fmt::format("不认识的 tool：{}", name));
}

// Deep equality that tells 1 from 1.0, which the library's own == treats as equal. With it,
// rewriting a device's port from 1 to 1.0 counts as a change.
bool strict_equal(const json& a, const json& b) {
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a.is_number() && b.is_number()) {
    if (a_int != b_int) return false;
    if (!a_int) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // Exactly one side is unsigned here; the library stores parsed non-negative integers as
    // unsigned, while values built from an int are signed. The sign is tested before the cast, as
    // -1 would otherwise become 18446744073709551615 and equal that number.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const json& u = a.is_number_unsigned() ? a : b;
      const json& s = a.is_number_unsigned() ? b : a;
      auto sv = s.get<std::int64_t>();
      return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // Has to follow the number cases, because signed and unsigned integers have different types
  // although they may be equal.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of a in b is enough; the order of the keys does not
    // matter.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !strict_equal(*it, *jt)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!strict_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Compares the two lists regardless of order, so devices may be rearranged but not added, removed
// or edited. Anything that is no array counts as an empty list, so dropping an empty "devices" key
// is no change.
bool devices_unchanged(const json& old_devices, const json& new_devices) {
  static const json kEmpty = json::array();
  const json& olds = old_devices.is_array() ? old_devices : kEmpty;
  const json& news = new_devices.is_array() ? new_devices : kEmpty;
  if (olds.size() != news.size()) return false;
  auto id_of = [](const json& d) -> const json* {
    if (!d.is_object()) return nullptr;
    auto it = d.find("id");
    return it == d.end() ? nullptr : &*it;
  };
  auto same_id = [&](const json& a, const json& b) {
    const json *x = id_of(a), *y = id_of(b);
    // Two entries without an id compare as the same id, since both pointers are null; the full
    // comparison then decides.
    if (!x || !y) return x == y;
    return strict_equal(*x, *y);
  };
  // Marks old entries already paired, so that duplicates are counted. For old [A, B] and new [A,
  // A], the second A finds the old A taken and the result is false; without the marks it would
  // pass.
  std::vector<bool> used(olds.size(), false);
  for (const auto& n : news) {
    bool matched = false;
    for (std::size_t i = 0; i < olds.size(); ++i) {
      if (used[i] || !same_id(olds[i], n) || !strict_equal(olds[i], n)) continue;
      used[i] = true;
      matched = true;
      break;
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace tavik::stage_mcp
