// Fuzzes the HTTP request-head parser and the chunked-body decoder of the
// local servers with arbitrary bytes. The head scanner and the decoder fed
// in slices (their size taken from the first byte) must give what they give
// for the whole text, having looked at each byte at most once; a head the
// parser reads holds no line break in a name, value or target.
// links: tavik_editor_http
#include "editor/http/head.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tavik::http;

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t step = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 64;

  HeadScanner whole_scan, sliced_scan;
  whole_scan.scan(bytes);
  for (std::size_t at = step; sliced_scan.state() == HeadScanner::State::More; at += step) {
    sliced_scan.scan(bytes.substr(0, std::min(at, bytes.size())));
    if (at >= bytes.size()) break;
  }
  if (whole_scan.state() != sliced_scan.state()) std::abort();
  auto end = head_end(bytes);
  if (whole_scan.state() == HeadScanner::State::Done && (!end || whole_scan.end() != *end || sliced_scan.end() != *end))
    std::abort();

  std::string_view head = end ? bytes.substr(0, *end) : bytes;
  const ParsedHead parsed = parse_head(head);
  if (parsed) {
    if (has_line_break(parsed.head.method) || has_line_break(parsed.head.target)) std::abort();
    for (const auto& h : parsed.head.headers)
      if (has_line_break(h.name) || has_line_break(h.value)) std::abort();
    (void)parsed.head.path();
    (void)parsed.head.header("host");
  }
  if (end) (void)decode_chunked(bytes.substr(*end));

  const auto whole = decode_chunked(bytes);
  ChunkedDecoder d;
  for (std::size_t at = 0; at < bytes.size(); at += step) d.feed(bytes.substr(at, step));
  const bool done = d.state() == ChunkedDecoder::State::Done;
  if (d.work() > bytes.size()) std::abort();
  if (done != whole.has_value() || (done && d.take_body() != *whole)) std::abort();
  return 0;
}
