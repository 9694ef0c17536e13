#pragma once
// The bridge between the page and the native side: a front-end call arrives
// as one JSON message {"id":n,"cmd":"name","args":{…}} from a page, is checked
// (origin and permission table) and goes to the command dispatcher or, for a
// "plugin:" name, to the shell's own operations; the answer goes back as a
// script call on the page.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "editor/commands/dispatch.hpp"

namespace tavik::shell {

// Who calls: whether the page is of the app's own origin, and the label of
// its window.
struct Caller {
  bool own_origin = false;
  std::string label;
};

// Runs a granted shell operation ("area|operation", without "plugin:") with
// its JSON arguments (an object when the call gave none or could not be
// read); answers exactly once through `respond`. Returns false when the shell
// offers no such operation.
using OperationRunner = std::function<bool(std::string_view op, const nlohmann::json& args,
                                           const Caller& caller, commands::Responder& respond)>;
// Installed by the running shell; without one every granted operation is
// "not found".
void set_operation_runner(OperationRunner runner);

// Handles one front-end call. `respond` is called exactly once, maybe later
// and from another thread.
void handle_call(std::string_view name, std::string args_json, const Caller& caller,
                 commands::Responder respond);

// The most bytes one page message may hold; a larger one is refused before
// it is read.
inline constexpr std::size_t kMessageMax = std::size_t(16) << 20;
std::string message_too_big(std::size_t size);

// Handles one raw message from a page on the calling thread; answers with the
// script text to run on that page (through `reply`). A message from a page
// that is not the app's own is dropped unread (false, no answer). A listener
// report of the app's own page is recorded (no answer). A message that is
// too large, cannot be read or is no call still gets an error answer when its
// call id can be read (so the page's promise settles); otherwise it is
// dropped and false returned.
bool handle_message(std::string_view message, const Caller& caller,
                    std::function<void(std::string script)> reply);

// The text of a page message and what keeps it (the buffer the page's
// engine handed over, or a string of its own).
struct MessageText {
  std::string_view text;
  std::shared_ptr<const void> owner;
  static MessageText of(std::string text);
};

// handle_message for the window's thread, which it never holds for long (a
// foreign page's message is dropped at once, unread): a
// message of at most kReadInline bytes is handled at once; a larger one is
// read on the bridge's reader thread, and what it asks is then done through
// `to_window` (which runs a function on the window's thread). Large messages
// keep their order among themselves; smaller calls taken meanwhile may run
// before them (each call settles by its own id). At most kReadingMax bytes
// wait to be read: a message that finds no room is refused at once
// (kReadingCrowded), when its call id stands at its start.
using ToWindow = std::function<void(std::function<void()>)>;
void take_message(MessageText message, const Caller& caller, std::function<void(std::string script)> reply,
                  ToWindow to_window);
inline constexpr std::size_t kReadInline = std::size_t(64) << 10;
inline constexpr std::size_t kReadingMax = std::size_t(64) << 20;
inline constexpr std::string_view kReadingCrowded =
    "页面的调用太多：等待读取的调用已满 64 MiB，这个调用没有被读取；请稍后重新调用";

// The call id of a message ({…,"id":n,…}), found among the keys of its
// outer object without reading their values: a whole number, also written
// with a zero fraction ("n.0"). Nothing when the text before it cannot be
// followed.
std::optional<std::int64_t> message_call_id(std::string_view message);

// The script that settles call `id` on the page. A JSON answer goes as the
// command wrote it; raw bytes wait under a one-time address of the app's
// scheme, which the page fetches. Bytes above kBytesAnswerMax are refused
// with bytes_too_big.
std::string answer_script(std::int64_t id, commands::Answer a);
// The script that hands an event to the page.
std::string event_script(std::string_view name, std::string_view payload_json);
// JSON text made safe to put into a script: U+2028 and U+2029 escaped.
std::string script_safe_json(std::string_view json);

// One-time addresses for byte answers: the bytes wait under a random path
// below kBytesPath until the page fetches them once. An answer waits at most
// kBytesExpiry; at most kBytesWaiting answers of kBytesWaitingMax bytes in
// all wait (the oldest goes first). The address of a dropped answer then
// answers why it was dropped.
using BytesClock = std::chrono::steady_clock;
inline constexpr std::string_view kBytesPath = "/.bytes/";
using commands::kBytesAnswerMax;
inline constexpr std::size_t kBytesWaiting = 64;
inline constexpr std::size_t kBytesWaitingMax = std::size_t(64) << 20;
inline constexpr std::chrono::seconds kBytesExpiry{60};
// What the page's call gets instead of bytes that are too many for one answer.
using commands::bytes_too_big;
inline constexpr std::string_view kBytesExpired = "回答的数据等了 60 秒没有被页面取走，已丢弃；请重新调用";
inline constexpr std::string_view kBytesCrowded =
    "等待页面取走的回答太多（最多 64 个、共 64 MiB），这个回答已被丢弃；请重新调用";
// Keeps `bytes` and answers the full address ("tavik://app/.bytes/<hex>").
std::string stash_bytes(std::string bytes, BytesClock::time_point now = BytesClock::now());
// What a request path of the app's scheme finds below kBytesPath.
struct TakenBytes {
  enum class State { Unknown, Ready, Dropped } state = State::Unknown;
  std::string data;  // Ready: the bytes; Dropped: why
};
// Takes the bytes of a request path once; Unknown for any other path, and for
// a used address.
TakenBytes take_bytes(std::string_view request_path, BytesClock::time_point now = BytesClock::now());
// Drops the answers that waited too long (the shell calls it now and then).
void expire_bytes(BytesClock::time_point now = BytesClock::now());

// The script the shell injects into its own pages before they run: the
// bridge object `window.__tavik`, and the handling of links that open
// outside the page.
std::string_view bridge_script();

// The events the main window's page listens for: the page's bridge reports
// the first listener of a name ({"listen":"name","on":true}) and the removal
// of the last ({"listen":"name","on":false}); a page load forgets them all.
bool page_listens(std::string_view event);
void forget_page_listeners();

// The message a call from a foreign origin gets.
inline constexpr std::string_view kForeignOrigin = "命令只接受编辑器自己的页面调用";

}  // namespace tavik::shell
