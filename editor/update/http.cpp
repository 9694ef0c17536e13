/*
 * Performs a blocking HTTPS GET with a fresh curl handle per call and gathers the answer in
 * memory. get() sets the options and runs the transfer, during which curl hands each received
 * piece to on_data, which enforces the size limit and reports progress. The two share a Transfer
 * on get()'s stack, where on_data leaves the reason for a refusal, because curl itself reports
 * only a failed write.
 */
#include "editor/update/http.hpp"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "common/error.hpp"
#include "editor/update/update.hpp"

namespace tavik::update::http {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const Request* req = nullptr;
  std::string body;
  bool too_large = false;
  std::string callback_error;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Checked before appending, so the body never exceeds the limit: with max_bytes 10 and 8 bytes
  // held, a piece of 2 is taken and a piece of 3 is refused.
  if (t->body.size() + len > t->req->max_bytes) {
    t->too_large = true;
    // Any count other than the piece's length makes curl abort the transfer with a write error.
    return 0;
  }
  t->body.append(data, len);
  if (t->req->on_piece) {
    // curl reports -1 when the server announced no length; the callback then gets an empty
    // optional.
    curl_off_t total = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    std::optional<std::uint64_t> announced;
    if (total >= 0) announced = static_cast<std::uint64_t>(total);
    // An exception must not unwind through curl's C frames, so its text is kept here and get()
    // throws it again as a RequestError.
    try {
      t->req->on_piece(t->body.size(), announced);
    } catch (const std::exception& e) {
      t->callback_error = e.what();
      return 0;
    }
  }
  return len;
}

}  // namespace

Response get(const Request& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto fail = [&](std::string_view reason, Failure failure = Failure::Connect) -> RequestError {
    return RequestError(fmt::format("error sending request for url ({}): {}", req.url, reason), failure);
  };
  CURL* curl = curl_easy_init();
  if (!curl) throw fail("cannot create a connection handle");
  // Frees the header list and the handle on every way out, throws included. curl does not copy the
  // list, so it has to live until the transfer has ended.
  struct Cleanup {
    CURL* c;
    curl_slist* h = nullptr;
    ~Cleanup() {
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    }
  } cleanup{curl};
  for (const auto& h : req.headers) cleanup.h = curl_slist_append(cleanup.h, h.c_str());

  Transfer t;
  t.curl = curl;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string agent = fmt::format("Tavik-Editor/{}", kAppVersion);
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, up to five, and this keeps each hop on https as well.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  if (req.timeout_ms > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  } else {
    // No overall limit for large downloads, but a stalled one ends.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Gives up when the speed stays below 1 byte per second for 60 seconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.ca_file.c_str());
  if (cleanup.h) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.h);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    // The refusals made in on_data come first, as their curl code would otherwise be classed as
    // Connect.
    if (t.too_large) throw fail(fmt::format("the response is larger than {} bytes", req.max_bytes), Failure::Other);
    if (!t.callback_error.empty()) throw fail(t.callback_error, Failure::Other);
    throw fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)),
               rc == CURLE_OPERATION_TIMEDOUT ? Failure::Timeout : Failure::Connect);
  }
  Response out;
  // An HTTP error status is not a failure here: a 404 returns normally, and the caller has to look
  // at status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(t.body);
  return out;
}

}  // namespace tavik::update::http
