#pragma once
// One HTTPS GET through libcurl, for the update service. Internal to this folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Throws Error "error sending request for url ({url}): {reason}" when the
// request cannot be made or the body cannot be received.
Response get(const Request& req);

}  // namespace tavik::update::http
