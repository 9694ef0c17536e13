/*
 * Reads JSON in two ways: a pull Reader that walks the text once and throws ReadError with line
 * and column, and wrappers that bound the nesting before handing text to nlohmann's parser. With
 * the Reader, a caller opens a container, then takes turns between next_key or next_element and
 * reading exactly one value until the call returns false; finish() then checks that nothing
 * follows. Its methods share the position, the stack of open containers, one scratch buffer for
 * strings and a flag for a colon still to be read. The helpers in `detail` word the errors for
 * records, and nesting_depth and text_size measure a text without parsing it.
 */
#include "common/json_read.hpp"

#include "common/json_generic.hpp"

#include "common/json_write.hpp"
#include "common/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tavik::json {

namespace {

std::string with_position(const std::string& bare, std::uint32_t line, std::uint32_t column) {
  return bare + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Takes an int so that the -1 skip_ws returns at the end of the text can be passed in.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at p (non-ASCII lead), or 0.
std::size_t utf8_len(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  std::size_t n;
  std::uint32_t cp;
  // Leads below 0xC2 are continuation bytes or could only start an overlong form, and leads above
  // 0xF4 lie past U+10FFFF. Two-byte forms therefore need no range check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (avail < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms and surrogates: E0 80 80 decodes to 0, which a single byte already
  // expresses.
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

// A string as Rust's debug form shows it: in double quotes, with escapes.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.type) {
    case Number::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Float: {
      std::string t = format_f64_display(n.f);
      // A finite value whose text has no point gets ".0", so the message cannot be mistaken for
      // one about an integer.
      if (std::isfinite(n.f) && t.find('.') == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
  }
  return {};
}

}  // namespace

// The base is built before the members, so with_position still sees `bare` whole before it is
// moved from.
ReadError::ReadError(std::string bare, std::uint32_t line, std::uint32_t column)
    : Error(with_position(bare, line, column)), bare_(std::move(bare)), line_(line), column_(column) {}

ReadError::ReadError(std::string bare) : Error(bare), bare_(std::move(bare)) {}

ReadError::ReadError(Fault fault, std::string expected, std::string bare, std::uint32_t line, std::uint32_t column)
    : Error(line != 0 ? with_position(bare, line, column) : bare),
      bare_(std::move(bare)),
      line_(line),
      column_(column),
      fault_(fault),
      expected_(std::move(expected)) {}

Reader::Reader(std::string_view text) : text_(text) {}

// Returns the next byte that is not white space, without consuming it, or -1 at the end. The cast
// to unsigned char keeps a byte 0xFF apart from that -1. Since the pending colon is taken here
// too, whatever is called first after next_key must be the reading of that key's value.
int Reader::skip_ws() {
  const std::size_t n = text_.size();
  if (colon_pending_) {
    // The colon after a key is checked when its value is read, so that a
    // refused key is reported before a missing colon.
    colon_pending_ = false;
    while (pos_ < n && is_ws(text_[pos_])) ++pos_;
    if (pos_ >= n) fail_peek("EOF while parsing an object");
    if (text_[pos_] != ':') fail_peek("expected `:`");
    ++pos_;
  }
  while (pos_ < n) {
    char c = text_[pos_];
    if (!is_ws(c)) return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

std::pair<std::uint32_t, std::uint32_t> Reader::position_of(std::size_t end) const {
  end = std::min(end, text_.size());
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  const char* base = text_.data();
  const char* p = base;
  const char* stop = base + end;
  while (true) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - base);
  }
  return {line, static_cast<std::uint32_t>(end - line_start)};
}

void Reader::fail_at(std::size_t end, std::string_view message) const {
  auto [line, column] = position_of(end);
  throw ReadError(std::string(message), line, column);
}

// Reports the bytes consumed so far, so the column names the last byte taken. Callers that want a
// bad byte included step past it first.
void Reader::fail(std::string_view message) const { fail_at(pos_, message); }

// The fault and the expected text travel in the error beside the message, so a catcher need not
// take the message apart.
void Reader::fail_value(ReadError::Fault fault, std::string_view what, std::string_view expected) const {
  auto [line, column] = position_of(pos_);
  throw ReadError(fault, std::string(expected), std::string(what) + ", expected " + std::string(expected), line,
                  column);
}

// Reports the byte looked at but not yet consumed, capped at the end of the text. In "[1 2]" the
// "2" is at offset 3 and is reported as column 4.
void Reader::fail_peek(std::string_view message) const {
  fail_at(std::min(text_.size(), pos_ + 1), message);
}

// Called before the bracket is consumed, so the error points at it. The bound is tested before
// `first_` is indexed with the new depth; the flag set there tells next_key and next_element that
// no comma is due yet.
void Reader::enter() {
  if (depth_ + 1 > kMaxDepth) fail_peek("recursion limit exceeded");
  ++depth_;
  first_[depth_] = true;
}

// Judges by the first byte alone and consumes only white space and a pending colon. Whether a word
// such as "true" is complete is found out when it is read.
Kind Reader::peek() {
  int c = skip_ws();
  switch (c) {
    case -1: fail_peek("EOF while parsing a value");
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      fail_peek("expected value");
  }
}

// Checks what follows a first letter already taken. The wrong byte is consumed before the failure,
// so that the column includes it. It stops after the word: in "nulls" the "s" is left for the next
// call to refuse.
void Reader::expect_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    char got = text_[pos_++];
    if (got != want) fail("expected ident");
  }
}

// Lets a caller try for null first: on false the value is still unread. A text that starts with
// "n" but is not null throws.
bool Reader::take_null() {
  if (skip_ws() != 'n') return false;
  ++pos_;
  expect_ident("ull");
  return true;
}

void Reader::read_null() {
  if (peek() != Kind::Null) invalid_type("null");
  ++pos_;
  expect_ident("ull");
}

bool Reader::read_bool() {
  int c = skip_ws();
  if (c == 't') {
    ++pos_;
    expect_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    expect_ident("alse");
    return false;
  }
  // Throws for everything else; at the end of the text or at a byte that starts no value, the
  // error is the one peek raises.
  invalid_type("a boolean");
}

// Must be called at "-" or a digit. One pass checks the grammar and builds the integer; only
// floats go on to std::from_chars, which gets the same stretch of text.
Number Reader::parse_number() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool neg = false;
  if (text_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  if (pos_ >= n) fail("invalid number");
  char c = text_[pos_++];
  std::uint64_t mag = 0;
  bool overflow = false;
  if (c == '0') {
    // A zero may not be followed by another digit, so "01" is refused.
    if (pos_ < n && is_digit(text_[pos_])) fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    mag = static_cast<std::uint64_t>(c - '0');
    while (pos_ < n && is_digit(text_[pos_])) {
      auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (!overflow) {
        // Tested before multiplying, so `mag` never wraps. At 1844674407370955161 a further digit
        // 5 still fits and gives UINT64_MAX, while a 6 sets `overflow`.
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        else mag = mag * 10 + d;
      }
      ++pos_;
    }
  } else {
    fail("invalid number");
  }
  // An integer too large for 64 bits is not refused but read as a float; its digits were still
  // consumed above.
  bool is_float = overflow;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) fail_peek("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail_peek("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) fail("EOF while parsing a value");
    char e = text_[pos_++];
    if (!is_digit(e)) fail("invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  Number out;
  if (!is_float) {
    if (!neg) {
      out.type = Number::Unsigned;
      out.u = mag;
      return out;
    }
    // Negative integers reach down to -2^63, which needs its own case because 2^63 does not fit in
    // int64_t before negation. "-0" falls through to a float, which keeps its sign, as do integers
    // below -2^63.
    if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
      out.type = Number::Signed;
      out.i = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
      return out;
    }
    out.type = Number::Float;
    out.f = -static_cast<double>(mag);
    return out;
  }
  out.type = Number::Float;
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  double v = 0;
  auto res = std::from_chars(b, e, v);
  // from_chars reports too large and too small alike, and the two are treated differently: the
  // first is an error, the second becomes zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal exponent.
    const char* p = b + (neg ? 1 : 0);
    long long lead = 0;  // decimal exponent of the first significant digit
    bool found = false;
    long long int_digits = 0;
    const char* q = p;
    while (q < e && is_digit(*q)) {
      if (!found && *q != '0') {
        found = true;
        lead = 0;
      }
      if (found) ++int_digits;
      ++q;
    }
    if (found) {
      // The first significant digit's power of ten: 2 for "123". Leading zeros were not counted.
      lead = int_digits - 1;
    } else if (q < e && *q == '.') {
      ++q;
      long long zeros = 0;
      while (q < e && *q == '0') {
        ++zeros;
        ++q;
      }
      // For "0.001" there are two zeros after the point, so `lead` is -3.
      lead = -(zeros + 1);
    }
    while (q < e && *q != 'e' && *q != 'E') ++q;
    long long ex = 0;
    if (q < e) {
      ++q;
      bool eneg = false;
      if (*q == '+' || *q == '-') eneg = *q++ == '-';
      while (q < e && is_digit(*q)) {
        // Digits past this bound are skipped without being added, so `ex` stays below 10^9 however
        // long the exponent is.
        if (ex < 100000000) ex = ex * 10 + (*q - '0');
        ++q;
      }
      if (eneg) ex = -ex;
    }
    // Only the sign matters, as the value is known to be out of range: "1e400" gives 0 + 400 and
    // fails, "0.001e-400" gives -3 - 400 and becomes zero with the sign of the text.
    if (lead + ex > 0) fail("number out of range");
    v = neg ? -0.0 : 0.0;
  }
  out.f = v;
  return out;
}

Number Reader::read_number() {
  if (peek() != Kind::Number) invalid_type("a number");
  return parse_number();
}

void Reader::invalid_value_int(const Number& n, std::string_view expected) const {
  fail_value(ReadError::Fault::InvalidValue, "invalid value: " + describe_number(n), expected);
}

// An integer outside the range is an invalid value, while a float is an invalid type. "1.0",
// "1e2", "-0" and integers beyond 64 bits count as floats, because parse_number typed them so.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (peek() != Kind::Number) invalid_type(expected);
  Number n = parse_number();
  switch (n.type) {
    case Number::Unsigned:
      if (n.u > max) invalid_value_int(n, expected);
      return n.u;
    // No fall-through into the next case: invalid_value_int throws.
    case Number::Signed: invalid_value_int(n, expected);
    case Number::Float: break;
  }
  fail_value(ReadError::Fault::InvalidType, "invalid type: " + describe_number(n), expected);
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  if (peek() != Kind::Number) invalid_type(expected);
  Number n = parse_number();
  switch (n.type) {
    case Number::Unsigned:
      // Compared as unsigned before the cast, so a value above INT64_MAX cannot turn negative and
      // slip under the bound. This needs a `max` that is not negative.
      if (n.u > static_cast<std::uint64_t>(max)) invalid_value_int(n, expected);
      return static_cast<std::int64_t>(n.u);
    case Number::Signed:
      if (n.i < min || n.i > max) invalid_value_int(n, expected);
      return n.i;
    case Number::Float: break;
  }
  fail_value(ReadError::Fault::InvalidType, "invalid type: " + describe_number(n), expected);
}

// Integers are accepted too; beyond 2^53 the conversion may round them.
double Reader::read_double(std::string_view expected) {
  if (peek() != Kind::Number) invalid_type(expected);
  Number n = parse_number();
  switch (n.type) {
    case Number::Unsigned: return static_cast<double>(n.u);
    case Number::Signed: return static_cast<double>(n.i);
    case Number::Float: return n.f;
  }
  return 0;
}

// Text without an escape is returned as a view of the input, with no copy. At the first backslash
// the string is gathered in `scratch` instead, so the view then lasts only until `scratch` is
// written again. Callers cannot tell which they got and must assume the shorter life.
void Reader::parse_string_into(std::string& scratch, std::string_view& out) {
  // At the opening quote.
  const std::size_t n = text_.size();
  const char* data = text_.data();
  ++pos_;
  const std::size_t start = pos_;
  // Bytes of the character at pos_, which is neither a quote nor a
  // backslash; a control character or invalid UTF-8 is an error.
  auto plain_len = [&](unsigned char c) -> std::size_t {
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c < 0x80) return 1;
    std::size_t len = utf8_len(reinterpret_cast<const unsigned char*>(data + pos_), n - pos_);
    if (len == 0) {
      ++pos_;
      fail("invalid unicode code point");
    }
    return len;
  };
  // Fast scan: no escapes.
  while (pos_ < n) {
    auto c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      out = text_.substr(start, pos_ - start);
      ++pos_;
      return;
    }
    if (c == '\\') break;
    pos_ += plain_len(c);
  }
  if (pos_ >= n) fail("EOF while parsing a string");
  // What was scanned so far is already checked and holds no escape, so it is copied whole and the
  // loop goes on from the backslash.
  scratch.assign(data + start, pos_ - start);
  while (true) {
    if (pos_ >= n) fail("EOF while parsing a string");
    auto c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      out = scratch;
      return;
    }
    if (c != '\\') {
      std::size_t len = plain_len(c);
      scratch.append(data + pos_, len);
      pos_ += len;
      continue;
    }
    ++pos_;
    if (pos_ >= n) fail("EOF while parsing a string");
    char e = data[pos_++];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          // `pos_` never passes `n` here, so the subtraction cannot wrap. A cut-off escape is
          // reported at the end of the text.
          if (n - pos_ < 4) {
            pos_ = n;
            fail("EOF while parsing a string");
          }
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hex_value(data[pos_++]);
            if (h < 0) fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= n) fail("EOF while parsing a string");
          if (data[pos_] != '\\') {
            ++pos_;
            fail("unexpected end of hex escape");
          }
          ++pos_;
          if (pos_ >= n) fail("EOF while parsing a string");
          if (data[pos_] != 'u') {
            ++pos_;
            fail("unexpected end of hex escape");
          }
          ++pos_;
          std::uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          // Joins the pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        text::append_utf8(scratch, cp);
        break;
      }
      default: fail("invalid escape");
    }
  }
}

// The view may point into `scratch_`, which the next string, key or skipped value can overwrite.
// Use it or copy it before reading on; read_string makes that copy.
std::string_view Reader::read_string_view() {
  if (peek() != Kind::String) invalid_type("a string");
  std::string_view out;
  parse_string_into(scratch_, out);
  return out;
}

std::string Reader::read_string() { return std::string(read_string_view()); }

void Reader::begin_object() {
  if (peek() != Kind::Object) invalid_type("a map");
  enter();
  ++pos_;
}

// On true, exactly one value must be read or skipped before the next call. `key` may lie in
// `scratch_`, so copy it first if it is needed after the value. On false the closing brace is
// consumed and the object left.
bool Reader::next_key(std::string_view& key) {
  int c = skip_ws();
  if (c == -1) fail_peek("EOF while parsing an object");
  if (c == '}') {
    ++pos_;
    leave();
    return false;
  }
  if (first_[depth_]) {
    first_[depth_] = false;
  } else if (c == ',') {
    ++pos_;
    c = skip_ws();
    // A comma must be followed by a key, so {"a":1,} is refused here rather than taken as the end.
    if (c == '}') fail_peek("trailing comma");
    if (c == -1) fail_peek("EOF while parsing a value");
  } else {
    fail_peek("expected `,` or `}`");
  }
  if (c != '"') fail_peek("key must be a string");
  parse_string_into(scratch_, key);
  // Kept so that errors about the key, thrown by the helpers in `detail`, point at its end even if
  // reading has moved on.
  key_end_ = pos_;
  colon_pending_ = true;
  return true;
}

void Reader::begin_array() {
  if (peek() != Kind::Array) invalid_type("a sequence");
  enter();
  ++pos_;
}

// On true the reader stands at the element, which the caller must consume. In "[,1]" the first
// call returns true, and reading the element then fails at the comma.
bool Reader::next_element() {
  int c = skip_ws();
  if (c == -1) fail_peek("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (first_[depth_]) {
    first_[depth_] = false;
    return true;
  }
  if (c == ',') {
    ++pos_;
    c = skip_ws();
    if (c == ']') fail_peek("trailing comma");
    if (c == -1) fail_peek("EOF while parsing a value");
    return true;
  }
  fail_peek("expected `,` or `]`");
}

// For a caller that has read a set number of elements and wants no more: only the closing bracket
// passes. A further element is reported as "trailing characters", a comma before the bracket as
// "trailing comma".
void Reader::end_array() {
  int c = skip_ws();
  if (c == ']') {
    ++pos_;
    leave();
    return;
  }
  if (c == -1) fail_peek("EOF while parsing a list");
  if (c == ',') {
    ++pos_;
    if (skip_ws() == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

// Checks the value as strictly as reading it would, but keeps none of it. The recursion is bounded
// because each container goes through enter().
void Reader::skip() {
  switch (peek()) {
    case Kind::Null:
      ++pos_;
      expect_ident("ull");
      return;
    case Kind::Bool: read_bool(); return;
    case Kind::Number: parse_number(); return;
    case Kind::String: {
      std::string_view s;
      parse_string_into(scratch_, s);
      return;
    }
    case Kind::Array:
      begin_array();
      while (next_element()) skip();
      return;
    case Kind::Object: {
      begin_object();
      std::string_view k;
      while (next_key(k)) skip();
      return;
    }
  }
}

void Reader::read_json(nlohmann::json& out) {
  switch (peek()) {
    case Kind::Null:
      ++pos_;
      expect_ident("ull");
      out = nullptr;
      return;
    case Kind::Bool: out = read_bool(); return;
    case Kind::Number: {
      Number n = parse_number();
      if (n.type == Number::Unsigned) out = n.u;
      else if (n.type == Number::Signed) out = n.i;
      else out = n.f;
      return;
    }
    case Kind::String: {
      std::string_view s;
      parse_string_into(scratch_, s);
      out = std::string(s);
      return;
    }
    case Kind::Array:
      out = nlohmann::json::array();
      begin_array();
      while (next_element()) {
        // The element is put in place first and filled there, so no finished subtree has to be
        // moved into the array.
        out.push_back(nullptr);
        read_json(out.back());
      }
      return;
    case Kind::Object: {
      out = nlohmann::json::object();
      begin_object();
      std::string_view k;
      while (next_key(k)) {
        // The key is copied before the value is read, as the value may overwrite `scratch_`. A
        // repeated key gets the same slot, so the later value replaces the earlier one.
        nlohmann::json& slot = out[std::string(k)];
        read_json(slot);
      }
      return;
    }
  }
}

// To be called after the outermost value; only white space may remain.
void Reader::finish() {
  if (skip_ws() != -1) fail_peek("trailing characters");
}

// Reads a scalar to show it in the message, which also moves the position to its end. If the
// scalar itself is malformed, that error is thrown instead. Arrays and objects are only named, and
// the position stays before their bracket.
void Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Kind::Null:
      ++pos_;
      expect_ident("ull");
      found = "null";
      break;
    case Kind::Bool: found = read_bool() ? "boolean `true`" : "boolean `false`"; break;
    case Kind::Number: found = describe_number(parse_number()); break;
    case Kind::String: {
      std::string_view s;
      parse_string_into(scratch_, s);
      found = "string " + debug_string(s);
      break;
    }
    case Kind::Array: found = "sequence"; break;
    case Kind::Object: found = "map"; break;
  }
  fail_value(ReadError::Fault::InvalidType, "invalid type: " + found, expected);
}

void Reader::invalid_length(std::size_t len, std::string_view expected) const {
  fail_value(ReadError::Fault::InvalidLength, "invalid length " + std::to_string(len), expected);
}

// Appends to `out` without clearing it. Short plain numbers are read directly, and whatever the
// fast path does not take goes to read_unsigned from an unmoved position, so errors are the same
// as elsewhere.
void Reader::read_u8_array(std::vector<std::uint8_t>& out) {
  begin_array();
  const std::size_t n = text_.size();
  const char* d = text_.data();
  int c = skip_ws();
  if (c == ']') {
    ++pos_;
    leave();
    return;
  }
  while (true) {
    // Fast path: one to three digits followed by a delimiter.
    std::size_t p = pos_;
    bool done = false;
    if (p < n && is_digit(d[p])) {
      unsigned v = static_cast<unsigned>(d[p] - '0');
      std::size_t q = p + 1;
      // After a leading zero no digit is taken, so "01" leaves a digit as the delimiter and goes
      // to the slow path to be refused.
      if (v != 0) {
        while (q < n && q < p + 3 && is_digit(d[q])) v = v * 10 + static_cast<unsigned>(d[q++] - '0');
      }
      // 256, "1234", "1.5" and a number at the very end of the text all miss the fast path; of up
      // to three digits, `v` is at most 999 and cannot overflow.
      if (v <= 255 && q < n) {
        char t = d[q];
        if (!is_digit(t) && t != '.' && t != 'e' && t != 'E') {
          out.push_back(static_cast<std::uint8_t>(v));
          pos_ = q;
          done = true;
        }
      }
    }
    if (!done) out.push_back(static_cast<std::uint8_t>(read_unsigned(255, "u8")));
    c = skip_ws();
    if (c == ',') {
      ++pos_;
      c = skip_ws();
      if (c == ']') fail_peek("trailing comma");
      if (c == -1) fail_peek("EOF while parsing a value");
      continue;
    }
    if (c == ']') {
      ++pos_;
      leave();
      return;
    }
    if (c == -1) fail_peek("EOF while parsing a list");
    fail_peek("expected `,` or `]`");
  }
}

// peek moves past white space and a pending colon, so `start` is the value's first byte. skip then
// checks the value and finds its end; the text is copied as written, inner spaces included.
void Value<RawJson>::read(Reader& r, RawJson& out) {
  r.peek();
  std::size_t start = r.offset();
  r.skip();
  out.text = std::string(r.text().substr(start, r.offset() - start));
}

namespace detail {

std::string length_text(const char* what, std::size_t n) { return what + std::to_string(n); }

// Element i of `names_in_message` lists the names accepted for field i, so several names can lead
// to one index. All of them appear in the expected text: "`a`", "`a` or `b`", or "one of `a`, `b`,
// `c`".
void RecordShape::build(std::string_view rec_name, Unknown u, bool pos, std::size_t nfields,
                        const std::vector<std::vector<std::string_view>>& names_in_message) {
  name = std::string(rec_name);
  unknown = u;
  positional = pos;
  seq_expected = name + " with " + std::to_string(nfields) + (nfields == 1 ? " element" : " elements");
  std::vector<std::string_view> all;
  names.clear();
  for (std::size_t i = 0; i < names_in_message.size(); ++i) {
    for (auto nm : names_in_message[i]) {
      names.emplace_back(nm, i);
      all.push_back(nm);
    }
  }
  if (nfields > 64) throw Error("record with more than 64 fields: " + name);
  unknown_expected.clear();
  if (all.size() == 1) {
    unknown_expected = "`" + std::string(all[0]) + "`";
  } else if (all.size() == 2) {
    unknown_expected = "`" + std::string(all[0]) + "` or `" + std::string(all[1]) + "`";
  } else if (!all.empty()) {
    unknown_expected = "one of ";
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i) unknown_expected += ", ";
      unknown_expected += "`" + std::string(all[i]) + "`";
    }
  }
}

void throw_duplicate(const Reader& r, std::string_view key) {
  r.fail_at(r.key_end(), "duplicate field `" + std::string(key) + "`");
}

void throw_unknown(const Reader& r, std::string_view key, const RecordShape& s) {
  if (s.unknown_expected.empty())
    r.fail_at(r.key_end(), "unknown field `" + std::string(key) + "`, there are no fields");
  r.fail_at(r.key_end(), "unknown field `" + std::string(key) + "`, expected " + s.unknown_expected);
}

// Unlike the two above, this concerns no key that was read, so it reports where the reader stands.
void throw_missing(const Reader& r, std::string_view key) {
  r.fail("missing field `" + std::string(key) + "`");
}

std::string dump_for_read(const nlohmann::json& value) { return dump(value); }

}  // namespace detail

// One loop without recursion, so text of any depth can be measured. Brackets inside strings do not
// count, and the two kinds are not matched against each other: malformed text still gets a number,
// and extra closing brackets cannot take the depth below zero.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{': deepest = std::max(deepest, ++depth); break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

// Sizes a text without parsing it. For well-formed JSON `values` is exact or too high:
// [1,2,{"a":3}] has four marks and five values, while each empty container adds one too many, so
// "[]" counts as 2.
TextSize text_size(std::string_view text) {
  TextSize size;
  std::size_t depth = 0;
  std::size_t marks = 0;          // commas and opening brackets outside strings
  std::size_t top_commas = 0;     // commas directly inside a top-level array
  bool top_filled = false;        // something stands inside it
  bool in_string = false, escaped = false, started = false;
  for (const char c : text) {
    // Runs before the switch, so the opening bracket itself is seen at depth 0 and does not count
    // as content. "[ ]" stays unfilled and gets 0 items; "[[]]" gets 1.
    if (depth == 1 && size.array && c != ']' && c != ' ' && c != '\t' && c != '\n' && c != '\r') top_filled = true;
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // Only the first byte that is not white space can make the text a top-level array.
        if (!started && depth == 0 && c == '[') size.array = true;
        ++depth;
        ++marks;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        ++marks;
        if (depth == 1 && size.array) ++top_commas;
        break;
      default: break;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') started = true;
  }
  size.values = marks + 1;
  if (size.array) size.items = top_filled ? top_commas + 1 : 0;
  return size;
}

bool reads_as_json(std::string_view text) { return parse_failure(text).empty(); }

nlohmann::json parse_generic(std::string_view text) { return parse_generic(text, kMaxDepth); }

// The generic parser takes a NUL byte for the end of the text, so
// "{}\0anything" would read as "{}". No JSON text holds a raw NUL (inside a
// string it must be escaped), so a text with one is refused whole.
namespace {
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
}  // namespace

// Refused or unreadable text comes back as a discarded value, not an exception, so callers must
// test is_discarded() before using the result.
nlohmann::json parse_generic(std::string_view text, std::size_t max_depth) {
  if (nesting_depth(text) > max_depth || has_nul(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::ordered_json parse_generic_ordered(std::string_view text, std::size_t max_depth) {
  if (nesting_depth(text) > max_depth || has_nul(text))
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
}

namespace {

// Follows a parse without keeping any of it: only the first error's text.
class FirstError final : public nlohmann::json_sax<nlohmann::json> {
public:
  // True tells the parser to go on; the values themselves are dropped.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the parse, so `message` keeps the first error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    message = e.what();
    return false;
  }
  std::string message;
};

}  // namespace

std::string parse_failure(std::string_view text) {
  if (nests_too_deep(text)) return "nesting too deep";
  // The parser's own message, found without building the value (a text of
  // millions of values that fails at its end costs nothing).
  FirstError first;
  nlohmann::json::sax_parse(text, &first);
  if (!first.message.empty()) return first.message;
  // Reached when the parser accepted the text up to a NUL; "{}\0x" is reported at offset 2. With
  // this check, text that parse_generic refuses for its NUL also gets a reason.
  if (has_nul(text)) return "NUL byte at offset " + std::to_string(text.find('\0')) + ": a JSON text holds none";
  return {};
}

// The text is gone through a second time only on failure, to find the message that the discarded
// value does not carry.
nlohmann::json parse_generic_checked(std::string_view text) {
  nlohmann::json v = parse_generic(text);
  if (v.is_discarded()) throw ReadError(parse_failure(text));
  return v;
}

}  // namespace tavik::json
