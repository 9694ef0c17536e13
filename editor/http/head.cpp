/*
 * Turns the bytes of a request into a Head and a decoded body, with no input or output of its own.
 * HeadScanner finds where a head ends as bytes arrive, parse_head splits and checks a head, and
 * ChunkedDecoder takes a body in pieces of any size. Scanner and decoder keep their place between
 * calls and stay at Done or Bad once there, so each message needs fresh objects.
 */
#include "editor/http/head.hpp"

#include "common/text.hpp"

#include <limits>

namespace tavik::http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Blanks, tabs and colons are not token characters. That is how parse_head refuses a folded line,
// a blank before the colon and an empty header name.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// A byte of a target: visible ASCII or any byte of a multi-byte character.
bool is_target_byte(char c) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as negative and be
  // refused.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

// A byte of a header value: a target byte, a blank or a tab.
bool is_value_byte(char c) { return is_target_byte(c) || c == ' ' || c == '\t'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// "HTTP/1." and one digit.
bool is_version(std::string_view v) { return v.size() == 8 && v.substr(0, 7) == "HTTP/1." && v[7] >= '0' && v[7] <= '9'; }

// Whether a Transfer-Encoding value lists "chunked" (each coding trimmed,
// its parameters after ";" dropped).
bool lists_chunked(std::string_view value) {
  // Takes one coding per pass: "gzip, Chunked;a=b" yields "gzip", then "Chunked", which matches.
  // When no comma or semicolon is found, npos makes substr take all that is left.
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    coding = trim_blanks(coding.substr(0, coding.find(';')));
    if (ieq(coding, "chunked")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// The view points into headers, so it is valid only while this Head lives and its list is
// unchanged.
std::optional<std::string_view> Head::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& h : headers)
    if (ieq(h.name, name)) found = h.value;
  return found;
}

std::string_view Head::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::size_t> head_end(std::string_view buffer) {
  auto p = buffer.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  return p + 4;
}

HeadScanner::State HeadScanner::scan(std::string_view b) {
  while (state_ == State::More && pos_ < b.size()) {
    const char c = b[pos_];
    // Read back from the buffer, so a pair split between two calls is still recognised. The caller
    // must therefore keep the earlier bytes in place.
    const char before = pos_ > 0 ? b[pos_ - 1] : '\0';
    if (before == '\r' && c != '\n') state_ = State::Bad;
    else if (c == '\n' && before != '\r') state_ = State::Bad;
    else if (c == '\n' && pos_ >= 3 && b[pos_ - 2] == '\n') {
      // The checks above have shown that a "\r" precedes this "\n", and the earlier "\n" passed
      // the same check when it was scanned, so all four bytes are proven. For "\r\n\r\n" alone,
      // pos_ is 3 and end_ becomes 4.
      state_ = State::Done;
      end_ = pos_ + 1;
    }
    ++pos_;
  }
  return state_;
}

std::optional<std::uint64_t> parse_decimal(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5 still
    // fits, giving the largest 64-bit value, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

ParsedHead parse_head(std::string_view raw) {
  ParsedHead out;
  Head& head = out.head;
  // Clears the head so that no half-read fields go out with a fault. The fault is only a view, so
  // pass a string literal.
  auto refuse = [&](std::string_view fault) {
    out.head = Head{};
    out.fault = fault;
    return out;
  };
  if (auto e = raw.find("\r\n\r\n"); e != std::string_view::npos) raw = raw.substr(0, e);
  else if (raw.ends_with("\r\n")) raw.remove_suffix(2);
  // A lone "\r" or "\n" can only be left inside a line once the lines are
  // split at "\r\n".
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t e = raw.find("\r\n", start);
    lines.push_back(raw.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start));
    if (e == std::string_view::npos) break;
    start = e + 2;
  }
  for (auto line : lines)
    if (line.find_first_of("\r\n") != std::string_view::npos) return refuse("malformed request head: lone CR or LF");

  // The split yields at least one line even for empty input, so lines[0] exists; an empty one is
  // refused for want of blanks.
  const std::string_view first = lines[0];
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse("malformed request line");
  const std::string_view method = first.substr(0, sp1);
  const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // Takes everything after the second blank, so an extra blank spoils the version: "GET /a b
  // HTTP/1.1" leaves "b HTTP/1.1", which is refused.
  const std::string_view version = first.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || !is_version(version)) return refuse("malformed request line");
  for (char c : target)
    if (!is_target_byte(c)) return refuse("malformed request line");
  head.method = std::string(method);
  head.target = text::to_valid_utf8_lossy(target);

  bool host = false, origin = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
      return refuse("malformed header line");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    for (char c : value)
      if (!is_value_byte(c)) return refuse("malformed header line");
    if (ieq(name, "host")) {
      if (host) return refuse("duplicate Host header");
      host = true;
    } else if (ieq(name, "origin")) {
      if (origin) return refuse("duplicate Origin header");
      origin = true;
    } else if (ieq(name, "content-length")) {
      // A repeat is refused even when both values agree.
      if (head.has_content_length) return refuse("duplicate Content-Length header");
      auto length = parse_decimal(value);
      if (!length) return refuse("malformed Content-Length");
      head.content_length = *length;
      head.has_content_length = true;
    } else if (ieq(name, "transfer-encoding")) {
      // Stays set once found, so a later header listing other codings does not clear it.
      head.chunked = head.chunked || lists_chunked(value);
    }
    head.headers.push_back(Header{std::string(name), text::to_valid_utf8_lossy(value)});
  }
  return out;
}

// Runs one state machine over the bytes. For "3\r\nabc\r\n0\r\n" it reads digit 3, copies three
// data bytes, checks their "\r\n", then reads size 0 and is Done at that line's "\n".
ChunkedDecoder::State ChunkedDecoder::feed(std::string_view bytes) {
  std::size_t i = 0;
  auto bad = [&] {
    state_ = State::Bad;
    return state_;
  };
  while (state_ == State::More && i < bytes.size()) {
    if (step_ == Step::Data) {
      // The minimum is taken in 64 bits before narrowing, so a huge announced size cannot be cut
      // short by the cast.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
      body_.append(bytes.substr(i, take));
      work_ += take;
      i += take;
      left_ -= take;
      if (left_ == 0) step_ = Step::DataCr;
      continue;
    }
    const char c = bytes[i++];
    ++work_;
    if (step_ == Step::DataCr) {
      if (c != '\r') return bad();
      step_ = Step::DataLf;
      continue;
    }
    if (step_ == Step::DataLf) {
      if (c != '\n') return bad();
      step_ = Step::Digits;
      continue;
    }
    // A size line: hexadecimal digits, blanks, then ";" and extensions.
    if (++line_length_ > kMaxChunkLine) return bad();
    if (step_ == Step::SizeEnd) {
      if (c != '\n') return bad();
      line_length_ = 0;
      has_digit_ = false;
      // A zero size ends the body here; the bytes that follow are neither examined nor counted in
      // work_.
      if (size_ == 0) {
        state_ = State::Done;
        break;
      }
      left_ = size_;
      // Cleared so that the next size line starts from zero, and so that announced() does not
      // count this chunk again.
      size_ = 0;
      step_ = Step::Data;
      continue;
    }
    // Without a digit the "\r" falls through and is refused, so an empty size line is never taken
    // for size 0.
    if (c == '\r' && has_digit_) {
      step_ = Step::SizeEnd;
      continue;
    }
    if (step_ == Step::Extension) {
      if (!is_value_byte(c)) return bad();
      continue;
    }
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // Digits count only before the first blank: "1A" gives 1 * 16 + 10 = 26, but in "1 2" the 2
    // falls through to the last branch and is refused.
    if (digit >= 0 && step_ == Step::Digits) {
      // The top four bits must be free, or multiplying by 16 would lose them. Leading zeros pass,
      // bounded only by kMaxChunkLine.
      if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return bad();
      size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
      has_digit_ = true;
    } else if (!has_digit_) {
      return bad();
    } else if (is_blank(c)) {
      step_ = Step::AfterDigits;
    } else if (c == ';') {
      step_ = Step::Extension;
    } else {
      return bad();
    }
  }
  return state_;
}

// After "5\r\nab" two bytes are decoded and three are left, which gives 5. A partly read size line
// counts with the digits seen so far, so the result can still grow.
std::uint64_t ChunkedDecoder::announced() const {
  std::uint64_t still = 0;
  if (step_ == Step::Data) still = left_;
  else if (step_ != Step::DataCr && step_ != Step::DataLf) still = size_;
  const std::uint64_t decoded = body_.size();
  return still > std::numeric_limits<std::uint64_t>::max() - decoded ? std::numeric_limits<std::uint64_t>::max()
                                                                     : decoded + still;
}

std::optional<std::string> decode_chunked(std::string_view enc) {
  ChunkedDecoder d;
  // More is a failure here too, since no further bytes will come.
  if (d.feed(enc) != ChunkedDecoder::State::Done) return std::nullopt;
  return d.take_body();
}

}  // namespace tavik::http
