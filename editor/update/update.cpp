// Self-update: state file, check, install, and the stage player query.
#include "editor/update/update.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/json_generic.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "editor/events/sink.hpp"
#include "editor/update/hooks.hpp"
#include "editor/update/http.hpp"
#include "editor/workspace/app_data.hpp"

// Handed to posix_spawn in start_installer, so the installer inherits the editor's environment.
// POSIX leaves this declaration to the program.
extern char** environ;

namespace tavik::update {

namespace {

using nlohmann::json;

// 24 * 60 * 60 seconds. check() compares with "less than", so a check exactly 86400 seconds after
// the last one goes through.
constexpr std::uint64_t kThrottleSeconds = 86400;
constexpr long kCheckTimeoutMs = 30000;
constexpr long kPlayerTimeoutMs = 8000;
// 1 GiB, the limit install() sets for a download. The package is held in memory as a whole until
// it has been verified and written.
constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

#if defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "x86_64";
#endif

void say(std::string_view text) { log::out(fmt::format("[update] {}", text)); }

// A value of another type counts as missing: {"pendingVersion": 3} gives nothing instead of an
// error, so one bad key does not spoil the others.
std::optional<std::string> text_field(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The waiting release.
std::mutex slot_mu;
// Lives only in memory and is accessed under slot_mu. check() fills it and install() takes it out.
// The pending version in the state file outlasts a restart while this does not, so the two can
// differ.
std::optional<Release> slot;

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Owns a libcurl URL handle for the length of a scope. Keep it a local and do not copy it, because
// each copy would free the same handle.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // A missing part and a failed lookup both come back as an empty string. libcurl allocates the
  // text, so it is copied and then given back with curl_free.
  std::string part(CURLUPart p) const {
    char* v = nullptr;
    if (curl_url_get(h, p, &v, 0) != CURLUE_OK || !v) return {};
    std::string out(v);
    curl_free(v);
    return out;
  }
};

// The release description the service answers with.
struct ReleaseDoc {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// The version becomes part of a file name in write_package(), so separators, control bytes and the
// names "." and ".." are refused. The cast to unsigned char keeps UTF-8 bytes allowed: 0xE4 as a
// signed char is -28 and would otherwise fall below 0x20.
bool plain_name(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 128) return false;
  for (char c : s)
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// Returns the first line that is not blank, trying the D-Bus copy when the first file is missing
// or empty. The line is returned untrimmed, since machine_token() trims it.
std::string read_machine_id() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(p);
    std::string line;
    if (in && std::getline(in, line) && !text::trim(line).empty()) return line;
  }
  throw Error("无法读取本机标识（/etc/machine-id）");
}

// Loads the state afresh and replaces only the last error, so the other stored fields survive.
// check() does not use it, as it already holds a State with its own changes to save.
void record_error(const char* stage, const std::string& message, std::uint64_t at) {
  State s = load_state();
  s.last_error = json{{"at", at}, {"stage", stage}, {"message", message}};
  save_state(s);
}

}  // namespace
}  // namespace tavik::update

// The specialization has to be seen before read_release() uses it and has to sit in a namespace
// that encloses the template, which is why tavik::update is closed here and opened again below.
template <>
struct tavik::json::Schema<tavik::update::ReleaseDoc> {
  static constexpr const char* name = "struct Release";
  static auto fields() {
    using R = tavik::update::ReleaseDoc;
    // A missing required field makes the read fail, and read_release() reports it. Missing notes
    // are accepted and become an empty string there.
    return json::fields(json::req("version", &R::version), json::opt("notes", &R::notes),
                        json::req("url", &R::url), json::req("signature", &R::signature));
  }
};

namespace tavik::update {

using nlohmann::json;

// ---- State file ----

std::filesystem::path state_path() { return lib::app_data_dir() / "app_update.json"; }

// Each key is taken on its own merit, so a bad one leaves just its field at the default. A
// lastCheckAt that is negative or fractional stays 0, which check() treats as never checked.
State load_state() {
  State s;
  auto v = lib::read_app_json(state_path());
  if (!v || !v->is_object()) return s;
  const json& o = *v;
  if (auto it = o.find("lastCheckAt"); it != o.end() && it->is_number_unsigned())
    s.last_check_at = it->get<std::uint64_t>();
  s.skipped_version = text_field(o, "skippedVersion");
  s.pending_version = text_field(o, "pendingVersion");
  if (auto it = o.find("lastError"); it != o.end() && !it->is_null()) s.last_error = *it;
  s.endpoint_override = text_field(o, "endpointOverride");
  s.installed_from = text_field(o, "installedFrom");
  return s;
}

// Built with ordered_json because plain json sorts its keys and would lose the fixed file order.
// Absent values are written as null, so the same six keys always appear.
std::string state_json(const State& s) {
  nlohmann::ordered_json o;
  o["lastCheckAt"] = s.last_check_at;
  o["skippedVersion"] = s.skipped_version ? nlohmann::ordered_json(*s.skipped_version) : nullptr;
  o["pendingVersion"] = s.pending_version ? nlohmann::ordered_json(*s.pending_version) : nullptr;
  if (s.last_error) {
    // Inner keys as first written: at, stage, message.
    nlohmann::ordered_json e;
    // The stored error is plain json and would come out as at, message, stage. The three known
    // keys are therefore copied first in the wanted order, and further keys follow in sorted
    // order.
    const json& le = *s.last_error;
    if (le.is_object()) {
      for (const char* k : {"at", "stage", "message"})
        if (le.contains(k)) e[k] = le.at(k);
      for (auto it = le.begin(); it != le.end(); ++it)
        if (!e.contains(it.key())) e[it.key()] = it.value();
    } else {
      // An error value that is not an object is converted to the ordered type by writing it out
      // and parsing it back.
      e = tavik::json::parse_generic_ordered(le.dump(), tavik::json::kMaxWriteDepth);
    }
    o["lastError"] = e;
  } else {
    o["lastError"] = nullptr;
  }
  o["endpointOverride"] = s.endpoint_override ? nlohmann::ordered_json(*s.endpoint_override) : nullptr;
  o["installedFrom"] = s.installed_from ? nlohmann::ordered_json(*s.installed_from) : nullptr;
  return o.dump(2);
}

// Swallowing the failure lets check() and install() still report their own result when the disk is
// full or read-only. Callers get no sign that the file kept its old content.
void save_state(const State& s) {
  try {
    lib::write_app_file(state_path(), state_json(s));
  } catch (const std::exception&) {
    // A state that cannot be written stays in memory only.
  }
}

bool has_pending() {
  std::lock_guard lock(slot_mu);
  return slot.has_value();
}

void clear_pending() {
  std::lock_guard lock(slot_mu);
  slot.reset();
}

// The endpoint shown is the user's override alone, trimmed, with a blank one given as null; the
// configured address is not exposed. pendingVersion comes from the file and hasPending from the
// slot, so after a restart a version can appear with hasPending false.
json state_view() {
  const State s = load_state();
  json v = json::object();
  v["version"] = kAppVersion;
  std::optional<std::string> ep;
  if (s.endpoint_override) {
    auto t = text::trim(*s.endpoint_override);
    if (!t.empty()) ep = std::string(t);
  }
  v["endpoint"] = opt_json(ep);
  v["lastCheckAt"] = s.last_check_at;
  v["skippedVersion"] = opt_json(s.skipped_version);
  v["pendingVersion"] = opt_json(s.pending_version);
  v["lastError"] = s.last_error ? *s.last_error : json(nullptr);
  v["installedFrom"] = opt_json(s.installed_from);
  v["hasPending"] = has_pending();
  return v;
}

// Relies on the dynamic type, so callers must catch by reference; a copy into a plain Error would
// turn every kind into Other.
FailureKind failure_kind(const std::exception& e) {
  if (dynamic_cast<const SignatureError*>(&e)) return FailureKind::Signature;
  if (const auto* r = dynamic_cast<const http::RequestError*>(&e)) {
    switch (r->failure()) {
      case http::Failure::Timeout: return FailureKind::Timeout;
      case http::Failure::Connect: return FailureKind::Connect;
      case http::Failure::Other: return FailureKind::Other;
    }
  }
  return FailureKind::Other;
}

std::string classify_error(FailureKind kind, std::string_view text) {
  switch (kind) {
    case FailureKind::Signature: return fmt::format("更新包验签失败（包被改动或不完整，已拒绝安装）：{}", text);
    case FailureKind::Timeout: return fmt::format("连接更新服务器超时：{}", text);
    case FailureKind::Connect: return fmt::format("连不上更新服务器（检查网络或域名）：{}", text);
    case FailureKind::Other: break;
  }
  return fmt::format("更新失败：{}", text);
}

// The reason phrase comes from this table and not from the server's answer, so the message is the
// same whatever the server wrote on its status line.
std::string status_text(long code) {
  const char* r = nullptr;
  switch (code) {
    case 100: r = "Continue"; break;
    case 101: r = "Switching Protocols"; break;
    case 200: r = "OK"; break;
    case 201: r = "Created"; break;
    case 202: r = "Accepted"; break;
    case 204: r = "No Content"; break;
    case 206: r = "Partial Content"; break;
    case 301: r = "Moved Permanently"; break;
    case 302: r = "Found"; break;
    case 303: r = "See Other"; break;
    case 304: r = "Not Modified"; break;
    case 307: r = "Temporary Redirect"; break;
    case 308: r = "Permanent Redirect"; break;
    case 400: r = "Bad Request"; break;
    case 401: r = "Unauthorized"; break;
    case 403: r = "Forbidden"; break;
    case 404: r = "Not Found"; break;
    case 405: r = "Method Not Allowed"; break;
    case 406: r = "Not Acceptable"; break;
    case 408: r = "Request Timeout"; break;
    case 409: r = "Conflict"; break;
    case 410: r = "Gone"; break;
    case 413: r = "Payload Too Large"; break;
    case 414: r = "URI Too Long"; break;
    case 415: r = "Unsupported Media Type"; break;
    case 422: r = "Unprocessable Entity"; break;
    case 429: r = "Too Many Requests"; break;
    case 500: r = "Internal Server Error"; break;
    case 501: r = "Not Implemented"; break;
    case 502: r = "Bad Gateway"; break;
    case 503: r = "Service Unavailable"; break;
    case 504: r = "Gateway Timeout"; break;
    case 505: r = "HTTP Version Not Supported"; break;
    default: break;
  }
  return fmt::format("{} {}", code, r ? r : "<unknown status code>");
}

// Trimming first makes the token the same with or without the file's trailing newline. The 16-byte
// hash gives 32 hex digits. Changing the key, the hash length or the trimming changes the token of
// every machine.
std::string machine_token(std::string_view machine_id_text) {
  const auto id = text::trim(machine_id_text);
  if (id.empty()) throw Error("本机标识为空");
  // sodium_init() returns 1 when the library is already initialized, so only a negative result is
  // a failure.
  if (sodium_init() < 0) throw Error("签名库无法启动");
  static constexpr unsigned char kKey[32] = {'t', 'a', 'v', 'i', 'k', '-', 'u', 'p', 'd', 'a', 't',
                                             'e', '-', 'm', 'a', 'c', 'h', 'i', 'n', 'e', '-', 'i',
                                             'd', '-', 'v', '1', '.', '0', '.', '0', '.', '0'};
  unsigned char out[16];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(id.data()), id.size(), kKey,
                     sizeof kKey);
  // sodium_bin2hex also writes a terminating NUL, hence 16 * 2 + 1 = 33 bytes.
  char hex[sizeof out * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
  return hex;
}

// Placeholders are filled in before the address is parsed, so the scheme and host checks apply to
// the final text. The values are inserted as they are, without URL encoding.
std::string expand_endpoint(std::string_view address) {
  std::string s(text::trim(address));
  for (auto [name, value] : {std::pair<const char*, const char*>{"current_version", kAppVersion},
                             {"target", "linux"},
                             {"arch", kArch},
                             {"bundle_type", "run"}}) {
    // In a fmt pattern a doubled brace stands for one brace, so for the name "arch" this builds
    // {{arch}}. The next two lines cover the same placeholder percent-encoded with upper-case and
    // lower-case hex digits.
    text::replace_all(s, fmt::format("{{{{{}}}}}", name), value);
    text::replace_all(s, fmt::format("%7B%7B{}%7D%7D", name), value);
    text::replace_all(s, fmt::format("%7b%7b{}%7d%7d", name), value);
  }
  CurlUrl u;
  // Without flags libcurl does not guess a scheme, so an address that lacks one is refused here.
  const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), 0);
  if (rc != CURLUE_OK) throw Error(curl_url_strerror(rc));
  const std::string scheme = lower(u.part(CURLUPART_SCHEME));
  if (scheme != "https") throw Error(fmt::format("unsupported scheme `{}`: the update address must be https", scheme));
  if (u.part(CURLUPART_HOST).empty()) throw Error("the address has no host");
  // Returns the address as libcurl puts it back together, which need not match the input byte for
  // byte.
  return u.part(CURLUPART_URL);
}

// ---- Check ----

json check(bool force) {
  // Runs in three stages: the throttle, the set-up, then the request. Failures during set-up leave
  // the state file alone, while a request that was attempted is saved with its time whether it
  // worked or not.
  State state = load_state();
  const std::uint64_t now = lib::unix_now();
  // A stored time of 0 means that no check was ever made, so it is not throttled.
  if (!force && state.last_check_at != 0) {
    // The values are unsigned, so a clock set back must not be subtracted: it would wrap to a huge
    // gap. It counts as 0 seconds instead and stays throttled. With a last check at 1000, a call
    // at 87399 is throttled and one at 87400 goes on.
    const std::uint64_t since = now > state.last_check_at ? now - state.last_check_at : 0;
    if (since < kThrottleSeconds)
      return json{{"checked", false}, {"throttled", true}, {"hasUpdate", has_pending()},
                  {"version", opt_json(state.pending_version)}};
  }

  const Config cfg = config();
  std::string machine;
  try {
    machine = machine_token(read_machine_id());
  } catch (const Error& e) {
    throw Error(fmt::format("设置请求头失败：{}", e.message()));
  }
  std::string url;
  // A blank override counts as none. A real one replaces the configured address entirely, so
  // check() then works even with an empty cfg.endpoint.
  const std::string_view override_text = state.endpoint_override ? text::trim(*state.endpoint_override) : "";
  if (!override_text.empty()) {
    try {
      url = expand_endpoint(override_text);
    } catch (const Error& e) {
      throw Error(fmt::format("更新源地址无效（{}）：{}", override_text, e.message()));
    }
  } else {
    if (text::trim(cfg.endpoint).empty()) throw Error("初始化更新检查失败：未配置更新源");
    try {
      url = expand_endpoint(cfg.endpoint);
    } catch (const Error& e) {
      throw Error(fmt::format("初始化更新检查失败：{}", e.message()));
    }
  }
  // Demanded before the check although only install() uses the key, so no release is offered that
  // could not be verified.
  if (text::trim(cfg.public_key).empty()) throw Error("初始化更新检查失败：未配置更新包公钥");

  // Set before the request and saved on both paths below, so a failed check also starts the
  // 24-hour wait. A forced check gets past it.
  state.last_check_at = now;
  std::optional<Release> found;
  try {
    http::Request req;
    req.url = url;
    req.headers = {"X-Vrk-Machine: " + machine, "Accept: application/json"};
    req.timeout_ms = kCheckTimeoutMs;
    req.ca_file = cfg.ca_file;
    // 1 MiB is the limit for the answer, which is a small JSON document.
    req.max_bytes = 1u << 20;
    const auto res = http::get(req);
    if (res.status == 204) {
      // No release.
    } else if (res.status >= 200 && res.status < 300) {
      // An answer naming the running version gives no release and ends like a 204. The machine
      // token is kept with the release so that install() sends the same header value as this
      // check.
      if (auto release = read_release(res.body)) {
        release->machine = machine;
        found = std::move(*release);
      }
    } else {
      // Thrown inside the try on purpose: the handler below adds the user prefix, stores the error
      // and saves the check time.
      throw Error(fmt::format("Check request failed with status: {}", status_text(res.status)));
    }
  } catch (const Error& e) {
    // An earlier release stays in the slot and in pending_version, so a failed check does not take
    // away an update that was already found.
    const std::string message = classify_error(failure_kind(e), e.message());
    state.last_error = json{{"at", now}, {"stage", "check"}, {"message", message}};
    save_state(state);
    say(fmt::format("检查失败：{}", message));
    throw Error(message);
  }

  state.last_error.reset();
  if (!found) {
    // The stored version and the slot are emptied together; otherwise the view would go on naming
    // a release the service no longer offers.
    state.pending_version.reset();
    clear_pending();
    save_state(state);
    say(fmt::format("已是最新版本 ({})", kAppVersion));
    return json{{"checked", true}, {"hasUpdate", false}};
  }
  state.pending_version = found->version;
  {
    std::lock_guard lock(slot_mu);
    // Copied, not moved, because the messages and the result below still read from found.
    slot = *found;
  }
  save_state(state);
  say(fmt::format("发现新版本 {}", found->version));
  // The skipped flag needs an exact text match: " 0.9.0 " does not skip "0.9.0", and no stored
  // version matches nothing. A skipped release still fills the slot and can be installed.
  return json{{"checked", true},
              {"hasUpdate", true},
              {"version", found->version},
              {"notes", found->notes},
              {"skipped", state.skipped_version == found->version}};
}

// ---- Install ----

namespace {

void emit(const json& payload) { events::emit(kProgressEvent, payload); }

// Ends the steps after verification: the error is stored, the front end is told, and the message
// is thrown. Being noreturn, it lets install() carry on after its catch blocks knowing that the
// step worked.
[[noreturn]] void install_failed(const std::string& message) {
  record_error("install", message, lib::unix_now());
  emit(json{{"event", "failed"}, {"message", message}});
  throw Error(message);
}

// Writes the package into a new private folder; returns its path.
std::string write_package(const std::string& version, const std::string& bytes) {
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer, and dir then holds the real name.
  std::string dir = (std::filesystem::temp_directory_path() / "orvane-update-XXXXXX").string();
  if (!::mkdtemp(dir.data())) throw Error(std::strerror(errno));  // mode 0700
  const std::string path = dir + "/Orvane-" + version + "-setup.run";
  // O_EXCL refuses a name that already exists, O_NOFOLLOW refuses a link, and O_CLOEXEC keeps the
  // descriptor out of child processes. Mode 0700 gives the owner the execute right that
  // start_installer() needs.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) throw Error(std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from the count already done and
  // repeats a call that a signal broke off.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw Error(std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // Both results count, since a disk error may only show up here. The file must also be closed
  // before it is started: Linux refuses to execute a file that is still open for writing.
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw Error(std::strerror(errno));
  return path;
}

void start_installer(const std::string& path) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so the installer outlives the editor.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // posix_spawn takes arguments as non-const char pointers, so both live in local strings that
  // last beyond the call.
  std::string arg0 = path;
  std::string arg1 = kSilentFlag;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used and not errno. Success means that
  // the process was started, not that the installation finished.
  if (rc != 0) throw Error(std::strerror(rc));
  // Reap it should it end while the editor still runs.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

json install() {
  std::optional<Release> rel;
  {
    std::lock_guard lock(slot_mu);
    // Taken out under the lock, so of two calls at the same time just one gets the release. A
    // moved-from optional still counts as filled, hence the reset. After a failed install the slot
    // stays empty and a new check is needed.
    rel = std::move(slot);
    slot.reset();
  }
  if (!rel) throw Error("还没有检查到可安装的更新");

  hooks::run_before_install();
  say(fmt::format("开始下载 {}", rel->version));
  emit(json{{"event", "started"}, {"version", rel->version}});

  const Config cfg = config();
  std::string bytes;
  try {
    // Checked inside the try, so a bad name is recorded and announced like a failed download.
    if (!plain_name(rel->version)) throw Error("the release has an unusable version");
    http::Request req;
    req.url = rel->url;
    req.headers = {"X-Vrk-Machine: " + rel->machine, "Accept: application/octet-stream"};
    req.ca_file = cfg.ca_file;
    req.max_bytes = kMaxPackageBytes;
    // Called as data arrives. The total is null when the size is not known, for instance without a
    // length header.
    req.on_piece = [](std::uint64_t got, std::optional<std::uint64_t> total) {
      emit(json{{"event", "progress"}, {"downloaded", got}, {"total", total ? json(*total) : json(nullptr)}});
    };
    auto res = http::get(req);
    if (res.status < 200 || res.status >= 300)
      throw Error(fmt::format("Download request failed with status: {}", status_text(res.status)));
    bytes = std::move(res.body);
    say("下载完成，准备安装");
    // Runs before anything is written to disk or started, so a package with a bad signature gets
    // no further than memory.
    verify_minisign(bytes, rel->signature, cfg.public_key);
  } catch (const Error& e) {
    const std::string message = classify_error(failure_kind(e), e.message());
    // Only the error is stored. pending_version keeps its value although the slot is now empty, so
    // the view can still name the release.
    record_error("install", message, lib::unix_now());
    emit(json{{"event", "failed"}, {"message", message}});
    say(fmt::format("下载失败：{}", message));
    throw Error(message);
  }

  std::string path;
  try {
    path = write_package(rel->version, bytes);
  } catch (const Error& e) {
    install_failed(fmt::format("写入安装包失败：{}", e.message()));
  }
  // The installer takes over: the tile simulator is stopped again so that
  // nothing holds its UDP port while the editor waits to end.
  hooks::run_before_install();
  say("安装器已接管，先停仿真（释放 UDP 端口）");
  try {
    start_installer(path);
  } catch (const Error& e) {
    install_failed(fmt::format("启动安装程序失败：{}", e.message()));
  }

  // Loaded afresh and saved once the installer has started. installed_from receives the version of
  // the new release, and the pending version is cleared along with the slot emptied above.
  State s = load_state();
  s.installed_from = rel->version;
  s.pending_version.reset();
  save_state(s);
  emit(json{{"event", "installed"}, {"version", rel->version}});
  say(fmt::format("安装程序已启动，应用退出：{}", rel->version));
  // Waits on its own thread so that this call can return its result and the last event can go out
  // before the exit action ends the process.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    hooks::run_exit();
  }).detach();
  return json{{"installed", true}, {"version", rel->version}};
}

// ---- Skip and endpoint ----

json skip(const std::optional<std::string>& version) {
  // The version is stored untrimmed because check() compares it exactly. A blank or absent version
  // removes the skip.
  State s = load_state();
  if (version && !text::trim(*version).empty())
    s.skipped_version = *version;
  else
    s.skipped_version.reset();
  save_state(s);
  return state_view();
}

// Stores the trimmed text without testing it as an address; an unusable one shows up as an error
// at the next check. Blank or absent input goes back to the configured service.
json set_endpoint(const std::optional<std::string>& endpoint) {
  State s = load_state();
  std::string_view t = endpoint ? text::trim(*endpoint) : std::string_view{};
  if (!t.empty())
    s.endpoint_override = std::string(t);
  else
    s.endpoint_override.reset();
  save_state(s);
  return state_view();
}

// ---- Answers of the update service ----

std::optional<Release> read_release(std::string_view body) {
  ReleaseDoc doc;
  try {
    doc = tavik::json::read<ReleaseDoc>(body);
  } catch (const tavik::json::ReadError& e) {
    throw Error(fmt::format("the release description cannot be read: {}", e.message()));
  }
  if (!plain_name(doc.version)) throw Error(fmt::format("the release has an unusable version `{}`", doc.version));
  // Only equality is tested, with no ordering of versions: an older release than the running one
  // is offered too, so the service decides what to serve.
  if (doc.version == kAppVersion) return std::nullopt;
  return Release{doc.version, doc.notes.value_or(""), doc.url, doc.signature, ""};
}

// Text that is not JSON gets the parser's message. JSON that is not an object, lacks a field or
// has an empty or non-string one gets the single message about the missing player version.
json read_player_latest(std::string_view text) {
  const json body = tavik::json::parse_generic(text);
  if (body.is_discarded()) throw Error(fmt::format("响应解析失败：{}", tavik::json::parse_failure(text)));
  std::optional<std::string> version, url;
  if (body.is_object()) {
    version = text_field(body, "version");
    url = text_field(body, "url");
  }
  if (!version || version->empty() || !url || url->empty()) throw Error("后台没有返回播放器版本");
  return json{{"url", *url}, {"version", *version}};
}

// ---- Stage player ----

json player_latest() {
  // Uses the configured address alone; the user's endpoint override does not apply. Neither the
  // state file nor the slot is touched.
  const Config cfg = config();
  if (text::trim(cfg.endpoint).empty()) throw Error("未配置更新源");
  std::string base;
  {
    std::string url;
    try {
      url = expand_endpoint(cfg.endpoint);
    } catch (const Error& e) {
      throw Error(e.message());
    }
    CurlUrl u;
    curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0);
    base = fmt::format("{}://{}", u.part(CURLUPART_SCHEME), u.part(CURLUPART_HOST));
    if (auto port = u.part(CURLUPART_PORT); !port.empty()) base += ":" + port;
  }
  http::Request req;
  // Target and architecture are fixed and do not follow the build of this editor. No machine token
  // is sent either.
  req.url = base + "/api/app/update?product=qvx-player&version=0.0.0&arch=x86_64&target=windows";
  req.timeout_ms = kPlayerTimeoutMs;
  req.ca_file = cfg.ca_file;
  req.max_bytes = 1u << 20;
  http::Response res;
  try {
    res = http::get(req);
  } catch (const Error& e) {
    throw Error(fmt::format("查询播放器最新版失败：{}", e.message()));
  }
  if (res.status < 200 || res.status > 299) throw Error(fmt::format("后台返回 HTTP {}", status_text(res.status)));
  return read_player_latest(res.body);
}

}  // namespace tavik::update
