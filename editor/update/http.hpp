#pragma once
// One HTTPS GET through libcurl, for the update service. Internal to this folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tavik::update::http {

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  long timeout_ms = 0;               // whole request; 0 = none
  std::string ca_file;               // empty: the system's trust store
  std::uint64_t max_bytes = 64u << 20;
  // After every received piece: bytes so far and the announced length.
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_piece;
};

struct Response {
  long status = 0;
  std::string body;
};

// How a request failed, from the transfer's result code.
enum class Failure {
  Timeout,  // the time limit passed
  Connect,  // no usable connection: name lookup, connect, TLS, send or receive
  Other,    // the answer was refused on our side (too large, a piece callback failed)
};

class RequestError : public Error {
public:
  RequestError(std::string message, Failure failure) : Error(std::move(message)), failure_(failure) {}
  Failure failure() const noexcept { return failure_; }

private:
  Failure failure_;
};

// Throws RequestError "error sending request for url ({url}): {reason}" when
// the request cannot be made or the body cannot be received.
Response get(const Request& req);

}  // namespace tavik::update::http
