#include "editor/mcp/rpc.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/json_generic.hpp"
#include "common/json_read.hpp"
#include "editor/mcp/tools.hpp"
#include "engine/app/version.hpp"

namespace tavik::stage_mcp {

using json = nlohmann::json;

json rpc_result(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json rpc_error(const json& id, std::int64_t code, std::string message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

std::string_view tool_hint(std::string_view tool) {
  if (tool == "stage_open_project") return "传工程目录绝对路径；也可以先在编辑器里打开工程，让 MCP 跟随";
  if (tool == "stage_status") return "先在编辑器里打开工程，或调 stage_open_project 传工程目录";
  if (tool == "stage_read_file" || tool == "stage_write_file") return "path 用相对工程根（src/main.ts）；只读写文本";
  if (tool == "stage_validate") return "先让 npm install 完成；deep=true 才跑完整 tsc/eslint";
  if (tool == "stage_publish") return "先跑 stage_validate 清零 error；版本号只允许字母数字 . - _";
  if (tool == "stage_preview_control") return "必须编辑器开着且有工程；action 为 open/close/reload/pause/play";
  if (tool == "stage_inject") return "device/channel 用「运行」tab 里显示的通道；先打开工程并切到运行 tab";
  if (tool == "stage_screenshot") return "截的是当前编辑器窗口；AI 自测时先 stage_preview_control open";
  return "按 tool 的 inputSchema 传参";
}

namespace {

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An answer's id that is a number is sent back as the client wrote it (a
// number past 64 bits would be written as a float, 1e2 as 100.0): its text
// is kept in the answer as a binary value of this subtype, which to_text
// writes as it is. Parsed JSON never holds binary values.
constexpr std::uint8_t kIdAsWritten = 0x1d;

bool is_id_as_written(const json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kIdAsWritten;
}

bool has_id_as_written(const json& answer) {
  if (!answer.is_object()) return false;
  auto id = answer.find("id");
  return id != answer.end() && is_id_as_written(*id);
}

// One answer, its keys in sorted order as dump writes them.
std::string answer_text(const json& answer) {
  if (!has_id_as_written(answer)) return dump(answer);
  std::string out = "{";
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    if (out.size() > 1) out += ',';
    out += dump(json(it.key()));
    out += ':';
    if (it.key() == "id") {
      const auto& bytes = it.value().get_binary();
      out.append(bytes.begin(), bytes.end());
    } else {
      out += dump(it.value());
    }
  }
  out += '}';
  return out;
}

// The text of each message's id as written in the body, read beside the
// parsed messages: the single message, or each element of a batch in turn.
class WrittenIds {
public:
  WrittenIds(std::string_view body, bool batch) : r_(body) {
    try {
      if (batch) r_.begin_array();
      batch_ = batch;
    } catch (const tavik::json::ReadError&) {
      ok_ = false;
    }
  }
  // The next message's id when it is a number, else empty.
  std::string next() {
    if (!ok_) return {};
    try {
      if (batch_ && !r_.next_element()) {
        ok_ = false;
        return {};
      }
      if (r_.peek() != tavik::json::Kind::Object) {
        r_.skip();
        return {};
      }
      std::string id;
      r_.begin_object();
      std::string_view key;
      while (r_.next_key(key)) {
        if (key != "id") {
          r_.skip();
          continue;
        }
        // The last "id" counts, as in the parsed message.
        id.clear();
        if (r_.peek() != tavik::json::Kind::Number) {
          r_.skip();
          continue;
        }
        tavik::json::RawJson raw;
        tavik::json::Value<tavik::json::RawJson>::read(r_, raw);
        id = std::move(raw.text);
      }
      return id;
    } catch (const tavik::json::ReadError&) {
      ok_ = false;
      return {};
    }
  }

private:
  tavik::json::Reader r_;
  bool batch_ = false;
  bool ok_ = true;
};

// Puts the id as written into the answer when it differs from how the
// parsed number would be written.
void keep_id_as_written(json& answer, std::string written) {
  if (written.empty() || !answer.is_object()) return;
  auto id = answer.find("id");
  if (id == answer.end() || !id->is_number() || dump(*id) == written) return;
  *id = json::binary(std::vector<std::uint8_t>(written.begin(), written.end()), kIdAsWritten);
}

}  // namespace

std::string to_text(const json& value) {
  if (!value.is_array()) return answer_text(value);
  bool as_written = false;
  for (const auto& a : value) as_written = as_written || has_id_as_written(a);
  if (!as_written) return dump(value);
  std::string out = "[";
  for (const auto& a : value) {
    if (out.size() > 1) out += ',';
    out += answer_text(a);
  }
  out += ']';
  return out;
}

namespace {

const json* at_pointer(const json& v, const char* ptr) {
  json::json_pointer p(ptr);
  try {
    if (!v.contains(p)) return nullptr;
    return &v.at(p);
  } catch (const json::exception&) {
    return nullptr;
  }
}

json call(McpServerState& state, const json& message) {
  const json* n = at_pointer(message, "/params/name");
  const std::string name = n && n->is_string() ? n->get<std::string>() : std::string();
  const json* a = at_pointer(message, "/params/arguments");
  const json args = a ? *a : json::object();
  json payload;
  bool failed = false;
  try {
    json data = call_tool(state, name, args);
    payload = json{{"ok", true}, {"tool", name}, {"data", std::move(data)}};
  } catch (const std::exception& e) {
    failed = true;
    payload = json{{"ok", false}, {"tool", name}, {"error", error_text(e)}, {"hint", tool_hint(name)}};
  }
  return json{{"content", json::array({json{{"type", "text"}, {"text", to_text(payload)}}})}, {"isError", failed}};
}

}  // namespace

std::optional<json> dispatch(McpServerState& state, const json& message) {
  json id = nullptr;
  std::string method;
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = *it;
    if (auto it = message.find("method"); it != message.end() && it->is_string()) method = it->get<std::string>();
  }
  if (method.starts_with("notifications/")) return std::nullopt;
  if (method == "initialize") {
    const json* v = at_pointer(message, "/params/protocolVersion");
    return rpc_result(id, json{{"protocolVersion", v && v->is_string() ? *v : json(kProtocolVersion)},
                               {"capabilities", {{"tools", {{"listChanged", false}}}}},
                               {"serverInfo", {{"name", kServerName}, {"version", cmd::kProductVersion}}}});
  }
  if (method == "ping") return rpc_result(id, json::object());
  if (method == "tools/list") return rpc_result(id, json{{"tools", tools_list()}});
  if (method == "tools/call") return rpc_result(id, call(state, message));
  return rpc_error(id, -32601, fmt::format("不认识的方法：{}（本服务只提供 tools）", method));
}

std::optional<json> answer_body(McpServerState& state, std::string_view body) {
  json message;
  try {
    message = tavik::json::parse_generic_checked(body);
  } catch (const tavik::json::ReadError& e) {
    return rpc_error(nullptr, -32700, fmt::format("JSON 解析失败：{}", e.bare()));
  }
  // Ids that are numbers are read once more as written.
  auto numeric_id = [](const json& m) {
    if (!m.is_object()) return false;
    auto id = m.find("id");
    return id != m.end() && id->is_number();
  };
  bool numeric = numeric_id(message);
  if (message.is_array())
    for (const auto& m : message) numeric = numeric || numeric_id(m);
  std::optional<WrittenIds> ids;
  if (numeric) ids.emplace(body, message.is_array());
  if (message.is_array()) {
    json answers = json::array();
    for (const auto& m : message) {
      std::string id = ids ? ids->next() : std::string();
      if (auto a = dispatch(state, m)) {
        keep_id_as_written(*a, std::move(id));
        answers.push_back(std::move(*a));
      }
    }
    if (answers.empty()) return std::nullopt;
    return answers;
  }
  auto answer = dispatch(state, message);
  if (answer && ids) keep_id_as_written(*answer, ids->next());
  return answer;
}

}  // namespace tavik::stage_mcp
