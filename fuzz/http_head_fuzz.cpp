// Fuzzes the HTTP request-head parser and the chunked-body decoder of the
// local servers with arbitrary bytes. The decoder fed in slices (their size
// taken from the first byte) must give what it gives for the whole text,
// having looked at each byte at most once.
// links: tavik_editor_http
#include "editor/http/head.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  const auto whole = tavik::http::decode_chunked(bytes);
  if (!bytes.empty()) {
    const std::size_t step = 1 + static_cast<unsigned char>(bytes[0]) % 64;
    tavik::http::ChunkedDecoder d;
    for (std::size_t at = 0; at < bytes.size(); at += step) d.feed(bytes.substr(at, step));
    const bool done = d.state() == tavik::http::ChunkedDecoder::State::Done;
    if (d.work() > bytes.size()) std::abort();
    if (done != whole.has_value() || (done && d.take_body() != *whole)) std::abort();
  }
  return 0;
}
