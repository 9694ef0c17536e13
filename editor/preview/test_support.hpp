/*
 * Builds raw HTTP/1.1 text that is sent and compared byte for byte, so the order and spelling of
 * the header lines here are part of what is tested.
 */
#pragma once
// Helpers for the preview tests: requests with this server's Host, exact
// expected answers, and small stand-in programs.
#include "editor/http/client.hpp"
#include "editor/stage/test_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tavik::stage_project::testing {

// Each line in "extra" must bring its own CR LF.
inline std::string http_req(std::uint16_t port, std::string_view first_line, std::string_view extra = "",
                            std::string_view body = "") {
  std::string r(first_line);
  r += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  r += extra;
  // An empty body sends no Content-Length line at all.
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

inline std::string preview_answer(std::string_view status, std::string_view type, std::string_view body,
                                  bool head_only = false) {
  std::string r = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
  // For HEAD the length above still counts the full body; only the body itself is left out.
  if (!head_only) r += body;
  return r;
}

}  // namespace tavik::stage_project::testing
