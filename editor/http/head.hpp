#pragma once
// Parsing of HTTP/1.1 request heads and chunked bodies. Pure functions on
// bytes, shared by the local servers and their fuzz target. Every server
// reads a head the same way, and refuses what it cannot read one way only:
//  - lines end with "\r\n"; a lone "\r" or "\n" anywhere is refused;
//  - the request line is a method (a token), one blank, a target (visible
//    characters), one blank and "HTTP/1." with one digit;
//  - a header line is a name (a token, no blank before the colon), ":" and a
//    value of visible characters, blanks and tabs (trimmed of blanks and
//    tabs); a line that starts with white space (a folded line) is refused;
//  - Host, Content-Length and Origin may appear once each;
//  - Content-Length is decimal digits only and fits 64 bits;
//  - the body is chunked when Transfer-Encoding lists "chunked" (ASCII case
//    ignored, the lists of every such header taken together).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::http {

struct Header {
  std::string name;   // as written
  std::string value;  // trimmed; invalid UTF-8 replaced
};

struct Head {
  std::string method;
  std::string target;  // invalid UTF-8 replaced
  std::vector<Header> headers;
  std::uint64_t content_length = 0;  // 0 when absent
  bool has_content_length = false;
  bool chunked = false;  // Transfer-Encoding lists "chunked"

  // The value of the header of that name (ASCII case ignored), or nullopt;
  // of the last one when a header that may repeat does.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target cut at its first "?".
  std::string_view path() const;
};

// A parsed head, or why it is refused: `fault` is the text of the 400
// answer, empty when the head reads.
struct ParsedHead {
  Head head;
  std::string_view fault;
  explicit operator bool() const { return fault.empty(); }
};

// Parses a head: the bytes up to and including "\r\n\r\n" (or without it).
ParsedHead parse_head(std::string_view head);

// Position just past the first "\r\n\r\n", or nullopt.
std::optional<std::size_t> head_end(std::string_view buffer);

// Finds the end of a head as its bytes arrive: Done once "\r\n\r\n" has come
// in, Bad at once on a lone "\r" or "\n". The buffer passed in only grows;
// every byte is looked at once.
class HeadScanner {
public:
  enum class State { More, Done, Bad };
  State scan(std::string_view buffer);
  State state() const { return state_; }
  // Just past "\r\n\r\n" once Done.
  std::size_t end() const { return end_; }

private:
  State state_ = State::More;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Decimal digits only, fitting 64 bits; nullopt on anything else (a sign,
// blanks, an empty text, overflow).
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// Decodes a complete chunked body; nullopt while it is incomplete or when it
// is malformed. Extensions after ";" are dropped; trailers are not read.
std::optional<std::string> decode_chunked(std::string_view encoded);

// The same decoding fed as the bytes arrive: every byte is looked at once,
// however the bytes are split. Bad as soon as a byte shows the body is
// malformed: a size line that is not hexadecimal digits (with optional
// extensions after ";"), a lone "\r" or "\n" in it, a size line longer
// than kMaxChunkLine, or chunk data not followed by "\r\n".
class ChunkedDecoder {
public:
  static constexpr std::size_t kMaxChunkLine = 4096;
  enum class State { More, Done, Bad };
  // Takes the next received bytes; bytes after the last chunk are ignored.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // The decoded body so far (all of it once Done).
  std::string take_body() { return std::move(body_); }
  // The number of received bytes examined so far.
  std::uint64_t work() const { return work_; }
  // The body's length as far as its size lines tell: the bytes decoded so
  // far and those the chunk being read (or whose size line is being read)
  // still announces; saturates at the largest 64-bit value.
  std::uint64_t announced() const;

private:
  enum class Step { Digits, AfterDigits, Extension, SizeEnd, Data, DataCr, DataLf };
  State state_ = State::More;
  Step step_ = Step::Digits;
  std::uint64_t size_ = 0;       // of the chunk whose size line is read
  std::size_t line_length_ = 0;  // bytes of that size line so far
  bool has_digit_ = false;
  std::uint64_t left_ = 0;  // data bytes of the chunk still to come
  std::string body_;
  std::uint64_t work_ = 0;
};

}  // namespace tavik::http
