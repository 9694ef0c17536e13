/*
 * Decodes, checks, trims and rewrites UTF-8, with ICU supplying the decoding macro, character
 * properties and case mapping. The scanning loops share next_code_point, which moves forward even
 * over invalid bytes, so they end on any input. Case mapping takes a detour through UTF-16: to_u16
 * repairs the text, ICU maps it, and from_u16 converts it back. The trims return views into the
 * caller's text and must not outlive it.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tavik::text {

// A nullopt at the end of the text leaves pos alone, while one for invalid bytes moves it; callers
// tell them apart by testing pos against the size first.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  // The macro works on 32-bit offsets, so the text must be shorter than 2 GiB.
  int32_t i = static_cast<int32_t>(pos);
  const auto len = static_cast<int32_t>(s.size());
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
  pos = static_cast<std::size_t>(i);
  if (c < 0) return std::nullopt;
  return static_cast<char32_t>(c);
}

// Does not check cp: a value above U+10FFFF or a surrogate would yield bytes that are not valid
// UTF-8.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC gives 0xE2, 0x82, 0xAC: its top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Runs of ASCII bytes are valid as they are: taken eight at a time.
    std::uint64_t word;
    // memcpy permits a read at any alignment, and testing the top bit of all eight bytes works in
    // either byte order.
    if (s.size() - pos >= 8 && (std::memcpy(&word, s.data() + pos, 8), (word & 0x8080808080808080ull) == 0)) {
      pos += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!next_code_point(s, pos)) return false;
  }
  return true;
}

std::string to_valid_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    auto cp = next_code_point(s, pos);
    if (cp) {
      out.append(s.substr(start, pos - start));
    } else {
      // The replacement takes three bytes, so the result can outgrow the input and the space
      // reserved.
      append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t cp) {
  auto t = u_charType(static_cast<UChar32>(cp));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t p = pos;
    auto cp = next_code_point(s, p);
    // An invalid byte counts as text and stops the trim; pos moves on only past confirmed white
    // space.
    if (!cp || !is_white_space(*cp)) break;
    pos = p;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-white-space character ended.
  std::size_t pos = 0, end = 0;
  while (pos < s.size()) {
    auto cp = next_code_point(s, pos);
    // For "a b " end goes 1, then 3, and stays there; text of white space alone leaves it 0, an
    // empty view.
    if (!cp || !is_white_space(*cp)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {
std::u16string to_u16(std::string_view s) {
  std::u16string out;
  std::string valid = to_valid_utf8_lossy(s);
  std::size_t pos = 0;
  while (pos < valid.size()) {
    // Dereferenced untested because the lossy pass left no invalid sequence.
    char32_t cp = *next_code_point(valid, pos);
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here, whose upper bits give 0xD83D and lower ten bits 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string from_u16(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // The unit after a high surrogate is taken as its low half without a test, so the input must
    // be well-formed UTF-16.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) {
      char32_t lo = s[i + 1];
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

template <class Fn>
std::string map_case(std::string_view s, Fn fn) {
  std::u16string src = to_u16(s);
  // Mapping can lengthen text, as "ß" becomes "SS" in upper case; the extra 4 keep the buffer
  // non-empty for empty input.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                 reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
  // On overflow n is the length needed, so one retry is enough. The error must be cleared first,
  // since ICU functions do nothing when handed a failure.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<std::size_t>(n), u'\0');
    err = U_ZERO_ERROR;
    n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
           reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &err);
  }
  // A failed mapping returns the input byte for byte, without the repair of invalid sequences.
  if (U_FAILURE(err)) return std::string(s);
  dst.resize(static_cast<std::size_t>(n));
  return from_u16(dst);
}
}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, u_strToLower); }
std::string to_upper(std::string_view s) { return map_case(s, u_strToUpper); }

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0, pos = 0;
  while (pos < s.size()) {
    next_code_point(s, pos);
    ++n;
  }
  return n;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::size_t replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches without moving done forward, so the loop below would never end.
  if (from.empty()) return 0;
  std::size_t pos = s.find(from);
  if (pos == std::string::npos) return 0;
  // Built anew in one pass: replacing in place moves the rest of the text
  // at every match.
  std::string out;
  out.reserve(s.size());
  std::size_t n = 0, done = 0;
  // Searches the old text from done on: "aaa" with "aa" replaced by "a" gives "aa" and a count of
  // 1.
  for (; pos != std::string::npos; pos = s.find(from, done)) {
    out.append(s, done, pos - done);
    out.append(to);
    done = pos + from.size();
    ++n;
  }
  out.append(s, done);
  // Untouched until here, so from and to may themselves be views into s during the loop.
  s = std::move(out);
  return n;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters lie outside A-Z, so the text stays valid UTF-8 if it was.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tavik::text
