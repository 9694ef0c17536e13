#pragma once
// The static preview server: serves a stage project folder and the stage SDK
// on 127.0.0.1 without Node.js, injects the preview agent into HTML pages,
// and offers the small JSON API through which a running page reports device
// input and output, forwarded to every listener of the event stream.
#include "editor/http/server.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::stage_project {

namespace fs = std::filesystem;

// Starts a static preview of `root` (stopping the running one first) and
// returns its port. Throws Error with "预览服务端口占用：…",
// "预览服务初始化失败：…" or "预览服务取端口失败：…".
std::uint16_t start_static_preview(const fs::path& root);
// Takes the running server out of its slot and tells it to stop; does not
// wait for its threads.
void stop_static_preview();

struct StaticPreview {
  fs::path root;
  std::uint16_t port = 0;
  std::shared_ptr<http::Server> server;  // to wait for it in tests
};
// The running static preview, if any.
std::optional<StaticPreview> static_preview();

// Origins besides loopback ones whose pages may call the preview server
// (the editor's own front end).
void set_preview_allowed_origins(std::vector<std::string> origins);

// The fixed answer head for a body of `length` bytes.
std::string preview_head(std::string_view status, std::string_view content_type, std::uint64_t length);
// Writes the fixed answer head and, unless `head_only`, the body, their
// place and bytes reserved first (a server with no room answers 503 instead).
bool write_preview_response(http::Connection& c, std::string_view status, std::string_view content_type,
                            std::string_view body, bool head_only);

// The preview event bus: ids start at 1 and keep increasing for the life of
// the process; the newest events are kept, at most 500 of them and at most
// kPreviewEventBytes of text together.
struct PreviewEvent {
  std::uint64_t id;
  std::string text;  // "event: <kind>\ndata: <json>\n\n"
};
// False (nothing kept, no id taken) when the event's text is longer than
// kMaxPreviewEventText.
bool push_preview_event(std::string_view kind, const nlohmann::json& value);
// The id of the newest event (0 before the first).
std::uint64_t preview_event_counter();
// Every kept event with an id above `after`, oldest first.
std::vector<PreviewEvent> preview_events_after(std::uint64_t after);
constexpr std::size_t kPreviewEventCap = 500;
constexpr std::size_t kPreviewEventBytes = 4u << 20;
// One event: its request body (larger ones get 413 before they are read) and
// its text on the bus (a larger one gets 413 too).
constexpr std::size_t kMaxPreviewEventBody = 1u << 20;
constexpr std::size_t kMaxPreviewEventText = 1u << 20;
constexpr std::string_view kPreviewEventTooLarge = "事件太大：一次最多 1 MB";
// The console line of an output event shows at most this many bytes of it.
constexpr std::size_t kMaxPreviewLogText = 4096;
// `text` cut to kMaxPreviewLogText bytes (never inside a character) with
// "…（共 N 字节）" after it when it was longer.
std::string preview_log_excerpt(std::string_view text);
// The largest page the preview agent is inserted into (a page without
// "</body>" is searched to its start for one); a larger page is sent as it
// is. A page is sent as stored, the agent inserted while it is sent, so it
// costs one block of memory whatever its size.
constexpr std::uint64_t kMaxPreviewAgentPage = 32u << 20;

// The inputs map of the "ready" event, from the project's project.json.
// What a device may declare is bounded: a device listing more module numbers
// or inputs than below is left out, and the map stops growing at its entry
// and text bounds; each such cut is logged as a warning.
constexpr std::size_t kMaxPreviewModules = 1024;
constexpr std::size_t kMaxPreviewDeviceInputs = 4096;
constexpr std::size_t kMaxPreviewInputEntries = 65536;
constexpr std::size_t kMaxPreviewInputsText = 8u << 20;
// The bounds are charged on the text as written, escapes included.
// Event streams share that text; the distinct texts they are still sending
// (of earlier states of project.json) hold at most kMaxPreviewReadyHeld
// bytes together, and a stream that would pass it is answered 503.
constexpr std::size_t kMaxPreviewReadyHeld = 3 * kMaxPreviewInputsText;
// One stream's hold on the text it is sending: empty (false) when taking it
// would pass kMaxPreviewReadyHeld; a text already held by another stream is
// not counted again.
class PreviewReadyHold {
public:
  explicit PreviewReadyHold(std::shared_ptr<const std::string> text);
  ~PreviewReadyHold();
  PreviewReadyHold(const PreviewReadyHold&) = delete;
  PreviewReadyHold& operator=(const PreviewReadyHold&) = delete;
  explicit operator bool() const { return text_ != nullptr; }
  std::string_view text() const { return *text_; }

private:
  std::shared_ptr<const std::string> text_;
};
nlohmann::json preview_inputs_map(const fs::path& root);
// The compact text of that map, built once per change of project.json (its
// size, times and file identity) and shared by every stream until then.
std::shared_ptr<const std::string> preview_inputs_text(const fs::path& root);

// "%" + two hexadecimal digits becomes that byte; anything else is copied.
std::string percent_decode(std::string_view path);
// The content type for a file extension (without the dot, any case).
std::string_view preview_content_type(std::string_view ext);
// The preview agent: one inline script element.
const std::string& preview_agent_script();
// Inserts the agent before the last "</body>" (any case), else appends it.
std::string inject_preview_agent(std::string_view html);

}  // namespace tavik::stage_project
