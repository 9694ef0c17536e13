#pragma once
// Parsing of HTTP/1.1 request heads and chunked bodies. Pure functions on
// bytes, shared by the local servers and their fuzz target.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::http {

// How a head is read. The two local servers differ in small ways:
//  Lenient: lines split at "\n" (a trailing "\r" removed), the request line
//    split at white space with defaults "GET" and "/", the Content-Length
//    header recognised only when its name is written without blanks.
//  Strict: lines split at "\r\n", the request line split at single blanks
//    (a missing piece is empty), header names trimmed.
enum class HeadStyle { Lenient, Strict };

struct Header {
  std::string name;   // as written (Strict: trimmed)
  std::string value;  // trimmed
};

struct Head {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::uint64_t content_length = 0;  // 0 when absent or not a number
  bool has_content_length = false;
  bool chunked = false;  // Transfer-Encoding lists "chunked"

  // The value of the last header of that name (ASCII case ignored, name
  // trimmed), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target cut at its first "?".
  std::string_view path() const;
};

// Position just past the first "\r\n\r\n", or nullopt.
std::optional<std::size_t> head_end(std::string_view buffer);

// Parses the head (the bytes up to and including "\r\n\r\n", or without it).
// Never fails: invalid UTF-8 is replaced, odd lines are skipped.
Head parse_head(std::string_view head, HeadStyle style);

// An unsigned decimal number with an optional leading "+"; nullopt on
// anything else (including overflow).
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// Decodes a complete chunked body; nullopt while it is incomplete or a size
// line does not parse. Extensions after ";" are dropped; trailers are not read.
std::optional<std::string> decode_chunked(std::string_view encoded);

// The same decoding fed as the bytes arrive: every byte is looked at once,
// however the bytes are split.
class ChunkedDecoder {
public:
  enum class State { More, Done, Bad };
  // Takes the next received bytes; bytes after the last chunk are ignored.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // The decoded body so far (all of it once Done).
  std::string take_body() { return std::move(body_); }
  // The number of received bytes examined so far.
  std::uint64_t work() const { return work_; }

private:
  enum class Step { Size, Data, Tail };
  State state_ = State::More;
  Step step_ = Step::Size;
  std::string line_;
  std::uint64_t left_ = 0;
  std::string body_;
  std::uint64_t work_ = 0;
};

}  // namespace tavik::http
