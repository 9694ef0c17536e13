// The local MCP server's information, and start at login.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "editor/commands/handlers.hpp"
#include "editor/mcp/autostart.hpp"
#include "editor/mcp/state.hpp"

namespace tavik::commands::handlers {

Reply mcp_info(Args&) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would make dump
  // throw.
  return Reply::json_text(stage_mcp::server_info().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Reply qvx_stage_mcp_info(Args&) {
  nlohmann::json v = stage_mcp::server_info();  // keys sorted
  v["note"] = "Tavik内容工程 MCP：状态 / 读写 / 校验 / 发布；2174 是 LED 遗留，不要混用";
  return Reply::json_text(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Reply autostart_enabled(Args&) {
  try {
    // Any failure to read the entry counts as off, so a caller cannot tell "disabled" from
    // "unreadable" here; set_autostart reports the same failure as an error.
    return Reply::boolean(autostart::is_enabled());
  } catch (...) {
    return Reply::boolean(false);
  }
}

Reply set_autostart(Args& args) {
  const bool on = args.get<bool>("on");
  try {
    on ? autostart::enable() : autostart::disable();
  } catch (const std::exception& e) {
    throw Error(fmt::format("设置开机自启失败：{}", error_text(e)));
  }
  // The reply is the state read back after the change, not an echo of `on`. A separate try gives a
  // failed read its own message.
  try {
    return Reply::boolean(autostart::is_enabled());
  } catch (const std::exception& e) {
    throw Error(fmt::format("读开机自启状态失败：{}", error_text(e)));
  }
}

}  // namespace tavik::commands::handlers
