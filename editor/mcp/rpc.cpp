#include "editor/mcp/rpc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "common/error.hpp"
#include "common/json_generic.hpp"
#include "common/json_read.hpp"
#include "editor/mcp/tools.hpp"
#include "engine/app/cmd/version.hpp"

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
std::string one_answer_text(const json& answer) {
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
  if (!value.is_array()) return one_answer_text(value);
  bool as_written = false;
  for (const auto& a : value) as_written = as_written || has_id_as_written(a);
  if (!as_written) return dump(value);
  std::string out = "[";
  for (const auto& a : value) {
    if (out.size() > 1) out += ',';
    out += one_answer_text(a);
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

// An answer that has no room left: nothing more of it is written.
struct NoRoom {};
// An answer that found no room in the answer budget: the budget is full, or
// (`share`) the answer passed its connection's share while others wait.
struct NoBudget {
  bool share = false;
};

// Writes an answer text into blocks of a fixed size, so that it takes no
// more memory than its bytes (no doubling of one growing text, and no copy
// when it grows), up to `room` bytes in all; a part of it can be taken back.
// Where `out` is charged, each block is taken from the answer budget first.
class Piece {
public:
  static constexpr std::size_t kBlock = 64 * 1024;

  Piece(AnswerText& out, std::size_t room, bool charged) : out_(out), room_(room), charged_(charged) {}
  void append(std::string_view s) {
    if (s.size() > room_ - size_) throw NoRoom{};
    size_ += s.size();
    while (!s.empty()) {
      if (out_.parts.empty() || out_.parts.back().size() == kBlock) {
        if (charged_ && !out_.hold.take(kBlock, over_)) throw NoBudget{out_.hold.refused_by_share()};
        out_.parts.emplace_back();
        out_.parts.back().reserve(kBlock);
      }
      std::string& block = out_.parts.back();
      const std::size_t n = std::min(s.size(), kBlock - block.size());
      block.append(s.data(), n);
      s.remove_prefix(n);
    }
  }
  // Appends beyond the room, and into the budget's kept room (the short
  // errors that take an answer's place).
  void append_over(std::string_view s) {
    room_ = std::max(room_, size_ + s.size());
    over_ = true;
    try {
      append(s);
    } catch (...) {
      over_ = false;
      throw;
    }
    over_ = false;
  }
  struct Mark {
    std::size_t parts = 0, last = 0, size = 0;
  };
  Mark mark() const { return {out_.parts.size(), out_.parts.empty() ? 0 : out_.parts.back().size(), size_}; }
  // Takes back what was written since `m`.
  void undo(const Mark& m) {
    if (charged_) out_.hold.give_back((out_.parts.size() - m.parts) * kBlock);
    out_.parts.resize(m.parts);
    if (!out_.parts.empty()) out_.parts.back().resize(m.last);
    size_ = m.size;
  }

private:
  AnswerText& out_;
  std::size_t room_;
  bool charged_;
  bool over_ = false;
  std::size_t size_ = 0;
};

// Where the JSON writer puts its text: into a piece as it comes, or escaped
// as the contents of a JSON string. A tool's payload goes into its answer
// this way, written once: it is never held as a text of its own first.
class PieceOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
  PieceOutput(Piece& piece, bool escaped) : piece_(piece), escaped_(escaped) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    if (!escaped_) return piece_.append(std::string_view(s, n));
    // As to_text writes a string: the quotation mark, the backslash and the
    // control characters escaped (the text written is valid UTF-8).
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      piece_.append(std::string_view(s + run, i - run));
      run = i + 1;
      switch (c) {
        case '"': piece_.append("\\\""); break;
        case '\\': piece_.append("\\\\"); break;
        case '\b': piece_.append("\\b"); break;
        case '\f': piece_.append("\\f"); break;
        case '\n': piece_.append("\\n"); break;
        case '\r': piece_.append("\\r"); break;
        case '\t': piece_.append("\\t"); break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          piece_.append(std::string_view(u, 6));
        }
      }
    }
    piece_.append(std::string_view(s + run, n - run));
  }

private:
  Piece& piece_;
  bool escaped_;
};

// `value` as to_text writes it, into `piece` (escaped: as a string's contents).
void write_value(Piece& piece, const json& value, bool escaped = false) {
  nlohmann::detail::serializer<json> writer(std::make_shared<PieceOutput>(piece, escaped), ' ',
                                            json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

void write_call(McpServerState& state, const json& id, const std::string& written, const json& message, Piece& out) {
  static const json kNoArguments = json::object();
  const json* n = at_pointer(message, "/params/name");
  const std::string name = n && n->is_string() ? n->get<std::string>() : std::string();
  const json* a = at_pointer(message, "/params/arguments");
  const json& args = a ? *a : kNoArguments;
  json payload;
  bool failed = false;
  try {
    json data = call_tool(state, name, args);
    payload = json{{"ok", true}, {"tool", name}, {"data", std::move(data)}};
  } catch (const std::exception& e) {
    failed = true;
    payload = json{{"ok", false}, {"tool", name}, {"error", error_text(e)}, {"hint", tool_hint(name)}};
  }
  // {"id":…,"jsonrpc":"2.0","result":{"content":[{"text":"<payload>","type":"text"}],"isError":…}}
  out.append(R"({"id":)");
  if (!written.empty() && id.is_number() && dump(id) != written) out.append(written);
  else write_value(out, id);
  out.append(R"(,"jsonrpc":"2.0","result":{"content":[{"text":")");
  write_value(out, payload, true);
  out.append(R"(","type":"text"}],"isError":)");
  out.append(failed ? "true}}" : "false}}");
}

const json& id_of(const json& message) {
  static const json kNull;
  if (message.is_object())
    if (auto it = message.find("id"); it != message.end()) return *it;
  return kNull;
}

std::string_view method_of(const json& message) {
  if (message.is_object())
    if (auto it = message.find("method"); it != message.end() && it->is_string())
      return it->get_ref<const std::string&>();
  return {};
}

bool is_notification(const json& message) { return method_of(message).starts_with("notifications/"); }

// Writes the answer to one message into `out`; false for a notification
// (nothing written). Throws NoRoom when the answer outgrows `out`.
bool write_answer(McpServerState& state, const json& message, Piece& out, const std::string& written = {}) {
  const json& id = id_of(message);
  // A short answer with its id as written, as to_text writes it.
  auto write_short = [&](json answer) {
    keep_id_as_written(answer, written);
    out.append(to_text(answer));
  };
  const std::string_view method = method_of(message);
  if (method.starts_with("notifications/")) return false;
  if (method == "initialize") {
    const json* v = at_pointer(message, "/params/protocolVersion");
    write_short(rpc_result(id, json{{"protocolVersion", v && v->is_string() ? *v : json(kProtocolVersion)},
                                         {"capabilities", {{"tools", {{"listChanged", false}}}}},
                                         {"serverInfo", {{"name", kServerName}, {"version", cmd::kProductVersion}}}}));
  } else if (method == "ping") {
    write_short(rpc_result(id, json::object()));
  } else if (method == "tools/list") {
    write_short(rpc_result(id, json{{"tools", tools_list()}}));
  } else if (method == "tools/call") {
    write_call(state, id, written, message, out);
  } else {
    write_short(rpc_error(id, -32601, fmt::format("不认识的方法：{}（本服务只提供 tools）", method)));
  }
  return true;
}

constexpr std::int64_t kInvalidRequest = -32600;

// Why an answer was not given: past the bound of one request's answers, no
// room in the answer budget, or past the connection's share while other
// answers wait.
enum class Refusal { None, TooLarge, Busy, Shared };

constexpr std::int64_t kServerBusy = -32000;

Refusal no_budget(const NoBudget& e) { return e.share ? Refusal::Shared : Refusal::Busy; }

std::string busy_text(std::string_view what) {
  return fmt::format("回答暂时放不下：正在发送的回答已占满 {} MiB 内存，{}；稍后再发", http::kAnswerBudget >> 20, what);
}

std::string shared_text(std::string_view what) {
  return fmt::format("回答暂时放不下：超过 {} MiB 的回答只在没有别的回答等着发送时才给，现在有别的回答在等；{}；稍后再发",
                     (http::kAnswerShare - http::kSmallAnswer) >> 20, what);
}

// What works for a message whose answer ran past kMaxAnswerBytes: sending
// the messages of a batch one at a time, when answers before it took the
// room; reading less, for the one tool that can; none, for the others.
std::string way_past_bound(const json& message, bool after_others) {
  const json* n = method_of(message) == "tools/call" ? at_pointer(message, "/params/name") : nullptr;
  const std::string_view tool = n && n->is_string() ? std::string_view(n->get_ref<const std::string&>()) : "";
  if (tool == "stage_read_file")
    return after_others ? "分几次发送，或少取一些（stage_read_file 可用 maxBytes）" : "少取一些（stage_read_file 可用 maxBytes）";
  if (after_others) return "分几次发送";
  if (tool == "stage_list_content")
    return "stage_list_content 没有分段读取的参数，这个工程的内容清单太大，给不出；stage_status 可看各项的数量";
  return n ? "这个 tool 没有分段读取的参数，这个回答给不出" : "这个回答给不出";
}

// The answer to a message whose answer does not fit (it ran, or, after the
// answers before it filled the room, it did not). `after_others`: answers
// before it in its batch took part of the room.
std::string refused(Refusal why, const json& message, const std::string& written, bool ran, bool after_others) {
  const std::string_view what = ran ? "这条消息执行了，但它的回答没有送回" : "这条消息没有执行";
  json answer =
      why == Refusal::Busy     ? rpc_error(id_of(message), kServerBusy, busy_text(what))
      : why == Refusal::Shared ? rpc_error(id_of(message), kServerBusy, shared_text(what))
                               : rpc_error(id_of(message), kInvalidRequest,
                                           ran ? fmt::format("回答超过上限 {} MiB：这条消息执行了，但它的回答放不下，没有送回；{}",
                                                             kMaxAnswerBytes >> 20, way_past_bound(message, after_others))
                                               : fmt::format("回答超过上限 {} MiB：这一批前面的回答已经占满，这条消息没有执行；分几次发送",
                                                             kMaxAnswerBytes >> 20));
  keep_id_as_written(answer, written);
  return to_text(answer);
}

AnswerText one_part(std::string text) {
  AnswerText a;
  a.parts.push_back(std::move(text));
  return a;
}

}  // namespace

std::size_t AnswerText::size() const {
  std::size_t n = 0;
  for (const auto& p : parts) n += p.size();
  return n;
}

std::string AnswerText::joined() const {
  std::string out;
  out.reserve(size());
  for (const auto& p : parts) out += p;
  return out;
}

std::string_view after_byte_order_mark(std::string_view body) {
  return body.starts_with("\xEF\xBB\xBF") ? body.substr(3) : body;
}

std::optional<json> dispatch(McpServerState& state, const json& message) {
  AnswerText a;
  Piece out(a, std::numeric_limits<std::size_t>::max(), false);
  if (!write_answer(state, message, out)) return std::nullopt;
  return tavik::json::parse_generic(a.joined(), tavik::json::kMaxWriteDepth);
}

std::optional<AnswerText> answer_text(McpServerState& state, std::string_view body) {
  // Counted on the text before anything is built: a body past the bounds is
  // refused whole, and none of its messages runs. The parser passes over a
  // byte-order mark at the start, so the text is counted (and the ids read)
  // after it.
  const std::string_view text = after_byte_order_mark(body);
  const tavik::json::TextSize size = tavik::json::text_size(text);
  const bool long_batch = size.array && size.items > kMaxBatch;
  if (long_batch || size.values > kMaxValues) {
    // Text that is no JSON gets the parser's message, found without building
    // any of it.
    if (const std::string failure = tavik::json::parse_failure(body); !failure.empty())
      return one_part(to_text(rpc_error(nullptr, -32700, fmt::format("JSON 解析失败：{}", failure))));
    if (long_batch)
      return one_part(to_text(rpc_error(
          nullptr, kInvalidRequest,
          fmt::format("一次批量最多 {} 条消息，这一批有 {} 条：分几次发送（这一批一条也没有执行）", kMaxBatch, size.items))));
    return one_part(to_text(rpc_error(
        nullptr, kInvalidRequest, fmt::format("请求太大：JSON 值超过 {} 个（这个请求没有执行）", kMaxValues))));
  }
  json message;
  try {
    message = tavik::json::parse_generic_checked(body);
  } catch (const tavik::json::ReadError& e) {
    return one_part(to_text(rpc_error(nullptr, -32700, fmt::format("JSON 解析失败：{}", e.bare()))));
  }
  if (message.is_array() && message.empty())
    return one_part(to_text(rpc_error(nullptr, kInvalidRequest, "空的批量：一批至少要有一条消息")));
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
  if (numeric) ids.emplace(text, message.is_array());
  AnswerText a;
  Piece out(a, kMaxAnswerBytes, true);
  if (!message.is_array()) {
    const std::string written = ids ? ids->next() : std::string();
    try {
      if (!write_answer(state, message, out, written)) return std::nullopt;
    } catch (const NoRoom&) {
      return one_part(refused(Refusal::TooLarge, message, written, true, false));
    } catch (const NoBudget& e) {
      return one_part(refused(no_budget(e), message, written, true, false));
    }
    return a;
  }
  // A batch: its answers in order, "[", "," and "]" between them. Once one
  // does not fit, the later messages are not run.
  Refusal full = Refusal::None;
  bool any = false;
  try {
    for (const auto& m : message) {
      const std::string written = ids ? ids->next() : std::string();
      if (full != Refusal::None) {
        if (is_notification(m)) continue;
        out.append_over(any ? "," : "[");
        out.append_over(refused(full, m, written, false, true));
        any = true;
        continue;
      }
      const Piece::Mark before = out.mark();
      bool ran = false;
      try {
        out.append(any ? "," : "[");
        ran = true;
        if (!write_answer(state, m, out, written)) {
          out.undo(before);
          continue;
        }
      } catch (const NoRoom&) {
        full = Refusal::TooLarge;
      } catch (const NoBudget& e) {
        full = no_budget(e);
      }
      if (full != Refusal::None) {
        out.undo(before);
        out.append_over(any ? "," : "[");
        out.append_over(refused(full, m, written, ran, any));
      }
      any = true;
    }
    if (!any) return std::nullopt;
    out.append_over("]");
  } catch (const NoBudget&) {
    // Not even the short errors found room: one error for the whole batch.
    return one_part(to_text(rpc_error(nullptr, kServerBusy, busy_text("这一批的回答没有送回（其中的消息可能已经执行）"))));
  }
  return a;
}

std::optional<json> answer_body(McpServerState& state, std::string_view body) {
  auto text = answer_text(state, body);
  if (!text) return std::nullopt;
  return tavik::json::parse_generic(text->joined(), tavik::json::kMaxWriteDepth);
}

}  // namespace tavik::stage_mcp
