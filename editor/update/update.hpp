#pragma once
// The editor's self-update: the check against the update service (with its
// once-a-day throttle), the state file "app_update.json", the waiting release,
// the download, minisign verification and start of the installer, and the
// stage player version query.
//
//   nlohmann::json r = update::check(/*force=*/false);   // throws Error
//   if (r["hasUpdate"] == true) update::install();        // exits 1.2 s later
//
// The release description the service answers with is our own small JSON
// document {"version", "notes", "url", "signature"} (see README); HTTP 204
// means "no release".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "engine/app/cmd/version.hpp"

namespace tavik::update {

inline constexpr const char* kAppVersion = cmd::kProductVersion.data();
// The argument the installer is started with (silent install).
inline constexpr const char* kSilentFlag = "--silent";
inline constexpr const char* kProgressEvent = "app-update-progress";

// ---- Settings ----

struct Config {
  // The configured service address; placeholders {{current_version}},
  // {{arch}}, {{target}} and {{bundle_type}} (also percent-encoded) are
  // replaced. Empty: no configured service.
  std::string endpoint;
  // The minisign public key (base64 key line, or the whole .pub text).
  std::string public_key;
  // A CA bundle file to trust instead of the system's (tests); empty: system.
  std::string ca_file;
};
// The process-wide settings; they start as the build settings.
Config config();
void set_config(Config c);

// Run before a download starts and before the installer takes over (stops the
// development tile simulator); none by default.
void set_before_install(std::function<void()> action);
// Run 1.2 s after the installer started; by default ends the process with
// exit code 0 without any other shutdown step.
void set_exit_action(std::function<void()> action);

// ---- State file ----

struct State {
  std::uint64_t last_check_at = 0;
  std::optional<std::string> skipped_version;
  std::optional<std::string> pending_version;
  std::optional<nlohmann::json> last_error;
  std::optional<std::string> endpoint_override;
  std::optional<std::string> installed_from;
};

std::filesystem::path state_path();
// Never fails: missing, unreadable or invalid files and missing keys give the defaults.
State load_state();
// Pretty JSON (two spaces), keys in file order, written atomically; a failure is ignored.
void save_state(const State& s);
std::string state_json(const State& s);
// The front-end view of the state (generic object, sorted keys).
nlohmann::json state_view();

// What went wrong in a check or download, told by the error itself (the
// transfer's result code, the signature check), never by its words.
enum class FailureKind { Signature, Timeout, Connect, Other };

// A refused signature (verify_minisign).
class SignatureError : public Error {
public:
  using Error::Error;
};

// The kind of a caught error: SignatureError, a request error of the
// transfer (its own kind), anything else Other.
FailureKind failure_kind(const std::exception& e);
// The user message: the prefix of the kind followed by the error text.
std::string classify_error(FailureKind kind, std::string_view text);

// ---- Waiting release ----

struct Release {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;  // minisign signature file text
  std::string machine;    // X-Vrk-Machine value of the check
};
bool has_pending();
// Empties the slot (tests).
void clear_pending();

// ---- Commands ----

// Throws Error with the user message.
nlohmann::json check(bool force);
nlohmann::json install();
nlohmann::json skip(const std::optional<std::string>& version);
nlohmann::json set_endpoint(const std::optional<std::string>& endpoint);

// The stage player's newest release: {"url", "version"}. Throws Error.
nlohmann::json player_latest();

// ---- Pieces (exposed for tests) ----

// The release a check's answer describes ({version, notes, url, signature}),
// or nothing when it is this version; machine is left empty. Throws Error
// "the release description cannot be read: {}" or "the release has an
// unusable version `{}`".
std::optional<Release> read_release(std::string_view body);
// The player's {"url", "version"} from the service's answer. Throws Error
// "响应解析失败：{}" or "后台没有返回播放器版本".
nlohmann::json read_player_latest(std::string_view body);

// The opaque machine identifier: a keyed BLAKE2b hash of the machine id text
// (hex, 32 characters). Throws Error when `machine_id_text` is blank.
std::string machine_token(std::string_view machine_id_text);
// The https address with placeholders replaced; throws Error with the parser's
// message ("..." in "更新源地址无效（{}）：{}") when it is not a usable https address.
std::string expand_endpoint(std::string_view address);
// Checks a minisign signature (legacy "Ed" and prehashed "ED" forms, with its
// global signature over the trusted comment) of `data`. Throws
// SignatureError.
void verify_minisign(std::string_view data, std::string_view signature_text, std::string_view public_key);
// "503 Service Unavailable"; "599 <unknown status code>".
std::string status_text(long code);

}  // namespace tavik::update
