/*
 * Validates a stage project folder and gathers the outcome as check rows, individual issues and a
 * log. lint_project resolves the folder, parses project.json, runs the screen, object and preload
 * checks on the parsed data, and then the TypeScript and ESLint checks, which start child
 * processes only when deep is set. The checks write into one shared Report, whose ok flag is
 * cleared by a "fail" row or an "error" issue. Child output goes to the log and is also parsed
 * line by line into issues. Most failures become entries in the result, so one broken part does
 * not hide the findings of the others.
 */
#include "editor/stage/lint.hpp"

#include <charconv>
#include <map>
#include <cmath>
#include <fmt/format.h>
#include <set>

#include "common/error.hpp"
#include "common/text.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/process.hpp"

namespace tavik::stage_project {

namespace {

using nlohmann::json;

// Report::row looks ids up with at(), which throws for an unknown one, so a new check needs its
// title here first.
const std::map<std::string_view, std::string_view>& titles() {
  static const std::map<std::string_view, std::string_view> t = {
      {"dir", "工程目录"},      {"project", "project.json"},      {"screens", "屏幕声明"},
      {"stage", "stage.json"}, {"objects", "舞台对象"},         {"preload", "预加载素材"},
      {"typescript", "TypeScript 类型检查"}, {"lint", "ESLint"},
  };
  return t;
}

// Collects the result. Nothing here sets r.ok back to true, so the order of checks cannot hide an
// earlier failure; "warn" and "skip" rows and warnings leave it alone.
class Report {
public:
  ValidateResult r;
  void row(std::string_view id, std::string_view status, std::string detail) {
    r.checks.push_back({std::string(id), std::string(titles().at(id)), std::string(status), std::move(detail)});
    if (status == "fail") r.ok = false;
  }
  void issue(std::string_view severity, std::string_view source, std::string file, std::string message,
             std::optional<std::uint32_t> line = std::nullopt, std::optional<std::uint32_t> column = std::nullopt) {
    r.issues.push_back({std::string(severity), std::string(source), std::move(file), line, column, std::move(message)});
    if (severity == "error") r.ok = false;
  }
  void error(std::string file, std::string message) { issue("error", "stage-lint", std::move(file), std::move(message)); }
  void warning(std::string file, std::string message) { issue("warning", "stage-lint", std::move(file), std::move(message)); }
  void log(std::string_view piece) {
    if (!r.log.empty()) r.log += '\n';
    // Child output can hold arbitrary bytes, and nlohmann::json throws when it dumps a string that
    // is not valid UTF-8, so the text is repaired before it is stored.
    r.log += text::to_valid_utf8_lossy(piece);
  }
};

// A non-object, a missing key and a value of another type all give the empty string, so callers
// treat a wrongly typed field like an absent one.
std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Like text_of, with 0 for anything that is not a number; the size checks rely on this to reject a
// missing width.
double number_of(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// The whole trimmed text must be a number: " 12 " gives 12, while "12a", "-1" and a value past 32
// bits give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  s = text::trim(s);
  std::uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The returned views point into `text`, which must outlive them; the callers keep the repaired
// output in a local for that reason. "a\r\n\nb\n" gives "a", "" and "b": empty lines are kept, but
// a final newline adds none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Stops at the first problem, so a project with several bad screens reports them one run at a
// time. The same text goes into the row and into an issue against project.json.
void check_screens(Report& rep, const fs::path& root, const json& project) {
  // The const operator[] of nlohmann::json must not be used with an absent key, hence the
  // contains() test before each access.
  const json* screens = project.is_object() && project.contains("screens") && project["screens"].is_array()
                            ? &project["screens"]
                            : nullptr;
  if (!screens || screens->empty()) {
    rep.row("screens", "fail", "project.json 里没有 screens");
    rep.error("project.json", "至少要有 1 块屏幕");
    return;
  }
  std::set<std::string> seen;
  std::string problem;
  std::size_t p = 0;
  for (const auto& s : *screens) {
    ++p;
    std::string id = text_of(s, "id");
    if (blank(id)) {
      problem = fmt::format("第 {} 块屏缺 id", p);
      break;
    }
    if (!seen.insert(id).second) {
      problem = fmt::format("屏幕 id 重复：{}", id);
      break;
    }
    // A missing or malformed design stays at 0×0 and so fails the minimum size below.
    double w = 0, h = 0;
    if (s.is_object() && s.contains("design") && s["design"].is_array() && !s["design"].empty()) {
      const json& d = s["design"];
      w = d[0].is_number() ? d[0].get<double>() : 0;
      h = d.size() > 1 && d[1].is_number() ? d[1].get<double>() : 0;
    }
    if (w < 160 || h < 90) {
      problem = fmt::format("屏幕 {} 分辨率太小（{}×{}）", id, number_text(w), number_text(h));
      break;
    }
    std::string entry = text_of(s, "entry");
    // The entry page is optional, but one that is named must resolve to a regular file inside the
    // project.
    if (!blank(entry) && !is_file_in_root(root, entry)) {
      problem = fmt::format("屏幕 {} 的入口页不存在：{}", id, entry);
      break;
    }
  }
  if (!problem.empty()) {
    rep.row("screens", "fail", problem);
    rep.error("project.json", problem);
  } else {
    rep.row("screens", "ok", fmt::format("{} 块屏", screens->size()));
  }
}

// Compares the stage layout with the screens declared in project.json. The row fails only for an
// undeclared screen; problems with single objects are reported as issues, and their errors clear
// the overall ok flag.
void check_objects(Report& rep, const fs::path& root, const json& project, const json& stage) {
  std::set<std::string> declared;
  // Stands in for an absent screens array, so the loops below simply run zero times.
  const json empty = json::array();
  const json& screens = project.is_object() && project.contains("screens") && project["screens"].is_array()
                            ? project["screens"]
                            : empty;
  for (const auto& s : screens) {
    if (s.is_object() && s.contains("id") && s["id"].is_string()) declared.insert(s["id"].get<std::string>());
  }
  std::size_t count = 0;
  std::string undeclared;
  const json& stage_screens = stage.is_object() && stage.contains("screens") && stage["screens"].is_array()
                                  ? stage["screens"]
                                  : empty;
  for (const auto& ss : stage_screens) {
    std::string sid = text_of(ss, "id");
    // A stage screen without an id is not reported here; its objects are still checked, against
    // the default size. An undeclared id ends the loop, but issues already added for earlier
    // screens stay.
    if (!sid.empty() && !declared.count(sid)) {
      undeclared = fmt::format("stage.json 里的屏幕 {} 在 project.json 中不存在", sid);
      break;
    }
    // Used when no declared screen matches or its design gives no number. Width and height fall
    // back separately, so a design of [1280] gives 1280×720.
    double W = 1920, H = 720;
    for (const auto& s : screens) {
      if (!s.is_object() || !s.contains("id") || !s["id"].is_string() || s["id"] != sid) continue;
      if (s.contains("design") && s["design"].is_array()) {
        const json& d = s["design"];
        W = !d.empty() && d[0].is_number() ? d[0].get<double>() : 1920;
        H = d.size() > 1 && d[1].is_number() ? d[1].get<double>() : 720;
      }
      break;
    }
    // Created anew for each stage screen: the same object id may appear on two screens, but not
    // twice on one.
    std::set<std::string> ids;
    if (!ss.is_object() || !ss.contains("objects") || !ss["objects"].is_array()) continue;
    for (const auto& o : ss["objects"]) {
      ++count;
      std::string oid = text_of(o, "id");
      // The first object with an id is checked normally; a later duplicate gets this error and
      // skips the remaining checks, though it is already in the count.
      if (oid.empty() || !ids.insert(oid).second) {
        rep.error("stage.json", fmt::format("屏幕 {} 里有重复或缺失的对象 id：{}", sid, oid));
        continue;
      }
      std::string type = text_of(o, "type");
      std::string src = text_of(o, "src");
      // A blank src is accepted, so an object whose media has not been chosen yet raises no error.
      if ((type == "image" || type == "video") && !blank(src) && !is_file_in_root(root, src)) {
        rep.error("stage.json", fmt::format("对象 {} 引用的素材不存在：{}", oid, src));
      } else if (type == "game" && !blank(src) && !is_file_in_root(root, src)) {
        rep.error("stage.json", fmt::format("游戏画面 {} 的入口页不存在：{}", oid, src));
      } else if (type == "text" && blank(text_of(o, "text"))) {
        rep.warning("stage.json", fmt::format("文字对象 {} 没有文字内容", oid));
      }
      double x = number_of(o, "x"), y = number_of(o, "y"), w = number_of(o, "w"), h = number_of(o, "h");
      // This comes before the range test, so an object without a usable size gets one error and no
      // additional out-of-range warning.
      if (!o.is_object() || !o.contains("h") || w <= 0 || h <= 0) {
        rep.error("stage.json", fmt::format("对象 {} 的宽高必须大于 0", oid));
      } else if (x < 0 || y < 0 || x + w > W + 0.5 || y + h > H + 0.5) {
        rep.warning("stage.json", fmt::format("对象 {} 超出屏幕范围（{}×{}）", oid, number_text(W), number_text(H)));
      }
    }
  }
  if (!undeclared.empty()) {
    rep.row("objects", "fail", undeclared);
    rep.error("stage.json", undeclared);
  } else {
    rep.row("objects", "ok", fmt::format("{} 个对象", count));
  }
}

// Without a preload array no row is added at all. Missing files give a "warn" row and warnings,
// which do not fail the validation.
void check_preload(Report& rep, const fs::path& root, const json& project) {
  if (!project.is_object() || !project.contains("assets") || !project["assets"].is_object()) return;
  const json& assets = project["assets"];
  if (!assets.contains("preload") || !assets["preload"].is_array()) return;
  std::vector<std::string> missing;
  for (const auto& e : assets["preload"]) {
    // Blank and non-string entries are passed over here, yet the item total in the "ok" row still
    // includes them.
    if (e.is_string() && !blank(e.get<std::string>()) && !is_file_in_root(root, e.get<std::string>())) {
      missing.push_back(e.get<std::string>());
    }
  }
  if (missing.empty()) {
    rep.row("preload", "ok", fmt::format("{} 项", assets["preload"].size()));
    return;
  }
  rep.row("preload", "warn", fmt::format("缺失：{}", fmt::join(missing, "、")));
  for (const auto& m : missing) rep.warning("project.json", fmt::format("预加载素材不存在：{}", m));
}

constexpr const char* kNotAsked = "未运行（勾选「同时跑 tsc / eslint」）";

// The tests run from cheap to costly: no tsconfig.json or a shallow run is a skip, while a deep
// run without an installed compiler is a failure. `limit` bounds the child's running time.
void check_typescript(Report& rep, const fs::path& root, bool deep, std::chrono::milliseconds limit) {
  std::error_code ec;
  if (!fs::is_regular_file(root / "tsconfig.json", ec)) return rep.row("typescript", "skip", "没有 tsconfig.json");
  if (!deep) return rep.row("typescript", "skip", kNotAsked);
  fs::path tsc = root / "node_modules" / "typescript" / "bin" / "tsc";
  if (!fs::is_regular_file(tsc, ec)) {
    rep.row("typescript", "fail", "没装依赖（node_modules/typescript 不存在）");
    rep.issue("error", "tsc", "", "TS 工程需要先安装依赖：npm install");
    return;
  }
  auto rt = node_runtime();
  if (!rt) return rep.row("typescript", "fail", "找不到 node.exe");
  ChildResult res;
  try {
    // Running the project's own compiler through node avoids depending on a global install.
    // "--pretty false" keeps the plain one-line diagnostics that parse_tsc_line understands, and
    // "--noEmit" stops tsc from writing output files.
    res = run_child({{rt->node.string(), tsc.string(), "--noEmit", "--pretty", "false"}, {}, root}, limit);
  } catch (const Error& e) {
    return rep.row("typescript", "fail", fmt::format("无法执行 tsc：{}", e.message()));
  }
  rep.log(res.out);
  rep.log(res.err);
  std::size_t errors = 0, warnings = 0;
  for (const std::string* stream : {&res.out, &res.err}) {
    std::string valid = text::to_valid_utf8_lossy(*stream);
    for (std::string_view line : lines_of(valid)) {
      auto issue = parse_tsc_line(line);
      if (!issue) continue;
      (issue->severity == "error" ? errors : warnings)++;
      rep.issue(issue->severity, issue->source, issue->file, issue->message, issue->line, issue->column);
    }
  }
  // Looked at after parsing, so diagnostics printed before the stop are still reported.
  if (res.timed_out) {
    rep.row("typescript", "fail", fmt::format("tsc 超时（{} 秒），已停止", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    return;
  }
  if (res.exit_code == 0) return rep.row("typescript", "ok", "tsc 通过");
  rep.row("typescript", "fail", fmt::format("{} 个错误 / {} 个警告", errors, warnings));
  // A non-zero exit without a recognised error line would otherwise leave the failed row with no
  // error issue to explain it.
  if (errors == 0) rep.issue("error", "tsc", "tsconfig.json", "tsc 退出码非 0（看发布日志）");
}

// Follows the same pattern as check_typescript, but a missing eslint is a skip, not a failure.
void check_lint(Report& rep, const fs::path& root, bool deep, std::chrono::milliseconds limit) {
  bool has_script = false;
  try {
    json pkg = read_project_json(root, "package.json");
    has_script = pkg.is_object() && pkg.contains("scripts") && pkg["scripts"].is_object() &&
                 pkg["scripts"].contains("lint") && pkg["scripts"]["lint"].is_string();
  } catch (const FileTooBig& e) {
    // FileTooBig derives from Error, so its handler must come first. An oversized package.json
    // fails the check, while one that is missing or unreadable falls to the empty handler and
    // counts as having no lint script.
    rep.error("package.json", e.message());
    return rep.row("lint", "fail", e.message());
  } catch (const Error&) {
  }
  if (!has_script) return rep.row("lint", "skip", "package.json 没有 lint 脚本");
  if (!deep) return rep.row("lint", "skip", kNotAsked);
  std::error_code ec;
  if (!fs::is_directory(root / "node_modules" / "eslint", ec)) {
    return rep.row("lint", "skip", "没装 eslint（node_modules/eslint 不存在）");
  }
  // Runs whatever the project's lint script says, so the output format is not known in advance and
  // lines that do not parse are ignored.
  ChildSpec spec = npm_command({"run", "lint"});
  spec.cwd = root;
  ChildResult res;
  try {
    res = run_child(spec, limit);
  } catch (const Error& e) {
    return rep.row("lint", "fail", fmt::format("无法执行 lint：{}", e.message()));
  }
  rep.log(res.out);
  rep.log(res.err);
  std::size_t count = 0;
  for (const std::string* stream : {&res.out, &res.err}) {
    std::string valid = text::to_valid_utf8_lossy(*stream);
    for (std::string_view line : lines_of(valid)) {
      auto issue = parse_eslint_line(line);
      if (!issue) continue;
      rep.issue(issue->severity, issue->source, issue->file, issue->message, issue->line, issue->column);
      ++count;
    }
  }
  if (res.timed_out) {
    rep.row("lint", "fail", fmt::format("lint 超时（{} 秒），已停止", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    return;
  }
  if (res.exit_code == 0) return rep.row("lint", "ok", "lint 通过");
  // Parsed problems already explain the failure. Without them, the issue added below points the
  // reader to the log; it can be a warning because the "fail" row has already cleared ok.
  if (count > 0) return rep.row("lint", "fail", fmt::format("{} 条问题", count));
  rep.row("lint", "fail", "lint 失败（看日志）");
  rep.issue("warning", "eslint", "", "lint 退出码非 0（详细输出见日志）");
}

}  // namespace

std::optional<ValidateIssue> parse_tsc_line(std::string_view line) {
  std::size_t p = line.find("): ");
  if (p == std::string_view::npos) return std::nullopt;
  // Searching backwards from the closing bracket finds the position's own bracket, so
  // "a(b).ts(3,5): error x" keeps "a(b).ts" as the file.
  std::size_t o = line.rfind('(', p);
  if (o == std::string_view::npos) return std::nullopt;
  std::string file(text::trim(line.substr(0, o)));
  if (file.empty()) return std::nullopt;
  std::string_view pos = line.substr(o + 1, p - o - 1);
  std::size_t comma = pos.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto ln = parse_u32(pos.substr(0, comma));
  auto col = parse_u32(pos.substr(comma + 1));
  if (!ln || !col) return std::nullopt;
  std::string_view rest = line.substr(p + 3);
  std::string severity;
  if (rest.starts_with("error ")) {
    severity = "error";
    rest.remove_prefix(6);
  } else if (rest.starts_with("warning ")) {
    severity = "warning";
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  return ValidateIssue{severity, "tsc", file, ln, col, std::string(rest)};
}

// Reads "src/a.ts:3:5: text [error/semi]", one problem per line. Lines starting with ">" are the
// command echo that npm prints before a script.
std::optional<ValidateIssue> parse_eslint_line(std::string_view raw) {
  std::string_view line = text::trim(raw);
  if (line.empty() || line.starts_with('>')) return std::nullopt;
  std::string_view parts[4];
  std::size_t n = 0, start = 0;
  // Splits at the first three colons only; later ones stay in the message.
  while (n < 3) {
    std::size_t c = line.find(':', start);
    if (c == std::string_view::npos) break;
    parts[n++] = line.substr(start, c - start);
    start = c + 1;
  }
  if (n < 3) return std::nullopt;
  parts[3] = line.substr(start);
  std::string file(text::trim(parts[0]));
  auto ln = parse_u32(parts[1]);
  auto col = parse_u32(parts[2]);
  std::string rest(text::trim(parts[3]));
  if (!ln || !col || file.empty() || rest.empty()) return std::nullopt;
  // The lower-cased copy serves the severity search alone; the issue keeps the message as printed.
  // A line carrying both markers counts as an error, since that is tested first.
  std::string lower = rest;
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string severity;
  if (lower.find("[error") != std::string::npos || lower.starts_with("error")) {
    severity = "error";
  } else if (lower.find("[warning") != std::string::npos || lower.starts_with("warning")) {
    severity = "warning";
  } else {
    return std::nullopt;
  }
  return ValidateIssue{severity, "eslint", file, ln, col, rest};
}

// Whole numbers print without a fraction, so 1920.0 becomes "1920" and 12.5 stays "12.5". The
// finite and magnitude tests come before the cast because converting a double outside the range of
// long long is undefined.
std::string number_text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return fmt::format("{}", v);
}

// ordered_json keeps the keys in the order they are assigned here. An issue without a position
// carries null for line and column, so both keys are present in every issue.
nlohmann::ordered_json to_json(const ValidateResult& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["checks"] = nlohmann::ordered_json::array();
  for (const auto& c : r.checks) {
    nlohmann::ordered_json row;
    row["id"] = c.id;
    row["title"] = c.title;
    row["status"] = c.status;
    row["detail"] = c.detail;
    j["checks"].push_back(std::move(row));
  }
  j["issues"] = nlohmann::ordered_json::array();
  for (const auto& i : r.issues) {
    nlohmann::ordered_json row;
    row["severity"] = i.severity;
    row["source"] = i.source;
    row["file"] = i.file;
    row["line"] = i.line ? nlohmann::ordered_json(*i.line) : nlohmann::ordered_json(nullptr);
    row["column"] = i.column ? nlohmann::ordered_json(*i.column) : nlohmann::ordered_json(nullptr);
    row["message"] = i.message;
    j["issues"].push_back(std::move(row));
  }
  j["log"] = r.log;
  return j;
}

// Runs the checks in sequence and returns what they collected. A folder that cannot be used ends
// the run with a "dir" row; that row does not appear otherwise.
ValidateResult lint_project(std::string_view dir, bool deep, std::chrono::milliseconds limit) {
  Report rep;
  fs::path root;
  try {
    root = resolve_stage_project_dir(dir);
  } catch (const Error& e) {
    rep.row("dir", "fail", e.message());
    rep.error("", e.message());
    // rep.r is a member and not a local variable, so without std::move the return would copy it.
    return std::move(rep.r);
  }
  try {
    json project;
    bool have_project = false;
    // Has its own handler so that a broken project.json skips the checks that need its contents,
    // while TypeScript and ESLint below still run.
    try {
      project = read_project_json(root, "project.json");
      have_project = true;
      rep.row("project", "ok", "解析通过");
    } catch (const Error& e) {
      rep.row("project", "fail", e.message());
      rep.error("project.json", e.message());
    }
    if (have_project) {
      check_screens(rep, root, project);
      std::error_code ec;
      if (!fs::is_regular_file(root / "stage.json", ec)) {
        // A project without a layout file is valid; this is a skip and leaves ok untouched.
        rep.row("stage", "skip", "还没有舞台布局（项目可能只用了代码）");
      } else {
        try {
          json stage = read_project_json(root, "stage.json");
          rep.row("stage", "ok", "解析通过");
          check_objects(rep, root, project, stage);
        } catch (const Error& e) {
          rep.row("stage", "fail", e.message());
          rep.error("stage.json", e.message());
        }
      }
      check_preload(rep, root, project);
    }
    check_typescript(rep, root, deep, limit);
    check_lint(rep, root, deep, limit);
  } catch (const std::exception& e) {
    // Nothing escapes the check; an unexpected failure is one more issue.
    rep.error("", e.what());
  }
  return std::move(rep.r);
}

}  // namespace tavik::stage_project
