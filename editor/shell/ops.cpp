// The table of the shell's operations: each area's prefix with its runner
// (one file each, ops_*.cpp), and the one way a call reaches them.
#include "editor/shell/ops.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "editor/shell/ops_internal.hpp"
#include "editor/shell/start.hpp"

namespace tavik::shell {

namespace {

using namespace ops_detail;
using commands::Answer;

using Area = void (*)(Ctx&, std::string_view);
struct AreaEntry {
  std::string_view prefix;
  Area run;
};
constexpr AreaEntry kAreas[] = {
    {"app|", app_op},     {"event|", event_op}, {"window|", window_op},       {"webview|", webview_op},
    {"menu|", menu_op},   {"tray|", tray_op},   {"path|", path_op},           {"image|", image_op},
    {"resources|", resources_op},               {"dialog|", dialog_op},
};

}  // namespace

std::span<const std::string_view> operation_names() {
  // Every granted operation has its handler in the areas above.
  return granted_operations();
}

bool run_operation(std::string_view op, const nlohmann::json& args, const Caller& caller,
                   commands::Responder& respond) {
  const AreaEntry* area = nullptr;
  for (const auto& a : kAreas)
    if (op.starts_with(a.prefix)) area = &a;
  auto names = operation_names();
  if (!area || std::find(names.begin(), names.end(), op) == names.end()) return false;
  Ctx c{Args{args, op}, caller, respond};
  try {
    area->run(c, op.substr(area->prefix.size()));
    if (!c.answered) respond(Answer{Answer::Kind::Error, "Command plugin:" + std::string(op) + " not found"});
  } catch (const Error& e) {
    if (!c.answered) respond(Answer{Answer::Kind::Error, e.message()});
  } catch (const std::exception& e) {
    if (!c.answered) respond(Answer{Answer::Kind::Error, e.what()});
  }
  return true;
}

}  // namespace tavik::shell
