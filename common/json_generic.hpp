#pragma once
// Generic JSON values and their depth bounds: the further forms of the
// depth-limited generic parse of json_read.hpp (parse_generic), and the bound
// of the recursive generic writers of json_write.hpp.
//
// Text from outside the program (project and application-data files,
// database rows, request bodies, child-process output, page messages) nests
// at most kMaxDepth levels; anything deeper is refused before it is parsed.
// The writers accept kMaxWriteDepth levels: room for such values inside the
// documents that carry them, and a hard stop before the stack runs out.
#include "common/json_read.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::json {

inline constexpr int kMaxWriteDepth = 512;
// What a generic writer throws (as tavik::Error) for a deeper value.
inline constexpr const char* kTooDeepToWrite = "JSON 嵌套过深，无法写出";

// parse_generic with a chosen nesting bound (for text this program wrote
// itself, bounded by kMaxWriteDepth instead).
nlohmann::json parse_generic(std::string_view text, std::size_t max_depth);
// The same, keeping object keys in the order written.
nlohmann::ordered_json parse_generic_ordered(std::string_view text, std::size_t max_depth = kMaxDepth);

// Like parse_generic, but an unreadable text throws ReadError (without
// position): "nesting too deep" for a text nested deeper than kMaxDepth, else
// the parser's own message.
nlohmann::json parse_generic_checked(std::string_view text);

// Why parse_generic refuses text: "nesting too deep" or the parser's message
// (empty when the text reads).
std::string parse_failure(std::string_view text);

}  // namespace tavik::json
