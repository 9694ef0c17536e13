#pragma once
// Text filling of stage project files.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::stage_project {

// Replaces every `from` (not empty) in `s` by `to`, left to right, never
// inside text it put in; returns how many it replaced.
std::size_t replace_all(std::string& s, std::string_view from, std::string_view to);

}  // namespace tavik::stage_project
