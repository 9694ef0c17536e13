#pragma once
// The one door to the editor's commands. The shell hands every front-end call
// to invoke(); tests and tools use call(), which waits for the answer. No
// other entry reaches the command table, and there is no network endpoint.
//
//   auto a = commands::call("load_instances", R"({"canvasId":"lv_1"})");
//   if (a.kind == commands::Answer::Kind::Error) show(a.data);
//
// A command is found by its exact name (bytes and length, no case folding or
// trimming). Its arguments are taken from the body's JSON object by their
// camelCase keys; an argument that cannot be taken fails the call with
// "invalid args `{key}` for command `{name}`: {reason}" before the command
// runs. Commands run on the calling thread, except app_update_check,
// app_update_install, qvx_player_latest, qvx_project_deps_ensure and
// resource_bytes, which run on a worker thread and answer from there.
//
// The project databases are synchronous (engine/engine/store): commands call
// them directly on the thread that runs the command.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavik::commands {

// The argument body of a call: JSON text (normally an object whose keys are
// the argument names) or raw bytes.
struct Body {
  enum class Kind { Json, Bytes };
  Kind kind = Kind::Json;
  std::string data;

  // An empty text counts as `null` (a body without keys).
  static Body json(std::string text);
  static Body json_value(const nlohmann::json& value);
  static Body bytes(std::string raw);
};

// What a call is answered with.
struct Answer {
  enum class Kind {
    Json,   // data: the JSON text of the value ("null" for nothing)
    Bytes,  // data: the raw bytes (resource_bytes only)
    Error,  // data: the message text, which the shell sends as a JSON string
  };
  Kind kind = Kind::Json;
  std::string data;

  bool ok() const { return kind != Kind::Error; }
};

// The most bytes one byte answer carries: the page takes an answer whole.
inline constexpr std::size_t kBytesAnswerMax = std::size_t(16) << 20;
// Why an answer of `size` bytes, more than kBytesAnswerMax, is not given.
std::string bytes_too_big(std::uint64_t size);

// Called exactly once per handled call, possibly from a worker thread.
using Responder = std::function<void(Answer)>;

// Runs the command `name` with `body`. Returns false without calling
// `respond` when no command has that name (the shell then fails the call with
// "Command {name} not found"). Otherwise returns true; `respond` has been
// called before the return for a command that runs on the calling thread, and
// is called later from a worker thread for the task commands.
bool invoke(std::string name, Body body, Responder respond);

// invoke() that waits for the answer; an unknown name answers the error
// "Command {name} not found".
Answer call(std::string_view name, Body body);
Answer call(std::string_view name, std::string_view json_text = "{}");

// The command names in matching order.
std::span<const std::string_view> command_names();
// True for the commands that run as tasks on a worker thread.
bool runs_as_task(std::string_view name);

}  // namespace tavik::commands
