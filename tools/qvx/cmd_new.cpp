// qvx new: creates an engine project folder.
#include "tools/qvx/cli.hpp"

#include "common/error.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"
#include "common/text.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/project/project.hpp"

#include <charconv>
#include <filesystem>
#include <ostream>

namespace tavik::qvx {

namespace {

// Accepts a string only if it is decimal digits from end to end: from_chars takes no sign or
// leading blank for an unsigned type, the end check turns away trailing text, and a number past 32
// bits comes back as an error. So "7x" and "4294967296" both give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

int cmd_new(const Args& a, std::ostream& out, std::ostream&) {
  namespace fs = std::filesystem;
  constexpr std::string_view kStopped = "新建被中断：收到停止信号，工程没有创建";
  say_when_stopped(std::string(kStopped));
  say_when_too_late("收到停止信号时工程已经建好，来不及停下：这次新建已完成");
  check_positional(a, 1, 1, "要新建工程的目录",
                   "qvx new <目录> [--name 名字] [--grid 宽x高] [--kind 类型] [--layout 编号方式] [--device 设备id]");
  fs::path dir = a.positional[0];
  project::NewProjectRequest req;
  req.grid_w = 7;
  req.grid_h = 7;
  if (auto grid = a.option("grid")) {
    auto x = grid->find('x');
    // The first x splits the text: "16x9" gives 16 and 9. In "7x7x7" the height part is "7x7",
    // which parse_u32 refuses. "0x7" passes here as 0 and 7; its range is refused later, by
    // create_project.
    auto w = x == std::string::npos ? std::nullopt : parse_u32(std::string_view(*grid).substr(0, x));
    auto h = x == std::string::npos ? std::nullopt : parse_u32(std::string_view(*grid).substr(x + 1));
    if (!w || !h) throw Error("格阵写法不对：" + *grid + "（应为 宽x高，例如 7x7）");
    req.grid_w = *w;
    req.grid_h = *h;
  }
  if (auto name = a.option("name")) {
    req.name = *name;
  } else {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    // The name comes from the absolute, normalized path, so that "." or "a/.." still yields a real
    // folder name. If the absolute path cannot be had, the path as typed is used.
    req.name = project::folder_name(ec ? dir : abs.lexically_normal()).value_or("");
  }
  req.kind = a.option("kind").value_or("");
  req.layout = a.option("layout").value_or("");
  req.device_id = a.option("device");
  // A blank id skips this lookup and goes into the request as given.
  if (req.device_id && !text::trim(*req.device_id).empty()) {
    // The project's try runs and publishes use this device: it must be one
    // of the built-in templates this tool knows.
    const std::string wanted(text::trim(*req.device_id));
    const auto templates = library::builtin_devices();
    std::string known;
    bool found = false;
    // No early exit once found: the loop also gathers every id for the refusal text.
    for (const auto& d : templates) {
      found = found || d.id == wanted;
      known += (known.empty() ? "" : "、") + d.id;
    }
    if (!found) throw Error("不认识的设备：" + wanted + "（可用的有 " + known + "）");
  }
  req.command_name = cmd::command_name();

  // Made as one step that a stop signal stops only before it begins.
  project::CreatedProject p;
  cmd::StopGate gate(std::string(kStopped), nullptr);
  gate.commit([&] { p = project::create_project(dir, req); });
  // The summary prints what create_project returned, not the request: with no --kind the request
  // holds an empty string, yet the type shown is the one chosen.
  out << "工程已创建：" << p.dir << "\n";
  out << "  名称：" << p.name << "\n";
  out << "  类型：" << p.kind << "\n";
  out << "  格阵：" << p.grid_w << "x" << p.grid_h << "\n";
  out << "  工程库：" << p.db_path << "\n";
  return 0;
}

}  // namespace tavik::qvx
