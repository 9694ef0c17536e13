// Fuzzes the HTTP request-head parser and the chunked-body decoder of the
// local servers with arbitrary bytes.
#include "editor/http/head.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto end = tavik::http::head_end(bytes);
  std::string_view head = end ? bytes.substr(0, *end) : bytes;
  for (auto style : {tavik::http::HeadStyle::Lenient, tavik::http::HeadStyle::Strict}) {
    auto h = tavik::http::parse_head(head, style);
    (void)h.path();
    (void)h.header("host");
  }
  if (end) (void)tavik::http::decode_chunked(bytes.substr(*end));
  (void)tavik::http::decode_chunked(bytes);
  return 0;
}
