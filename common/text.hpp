#pragma once
// UTF-8 text helpers: Unicode white space, case mapping, character classes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::text {

// Decodes one code point at `pos`; returns nullopt on invalid UTF-8 and
// advances `pos` past the bytes read (one byte when invalid).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8_lossy(std::string_view s);

bool is_white_space(char32_t cp);   // Unicode White_Space
bool is_alphabetic(char32_t cp);    // Unicode Alphabetic
bool is_numeric(char32_t cp);       // general categories Nd, Nl, No
bool is_alphanumeric(char32_t cp);

// Trims Unicode white space at both ends (or one end).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full (locale-independent) case mapping.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Number of code points (invalid bytes count one each).
std::size_t code_point_count(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Replaces every `from` (not empty) in `s` by `to`, left to right, never
// inside text it put in; returns how many it replaced.
std::size_t replace_all(std::string& s, std::string_view from, std::string_view to);

// `s` with the ASCII letters A-Z in lower case; every other byte as it is.
std::string ascii_lower(std::string_view s);

}  // namespace tavik::text
