/*
 * Substitutes text in place with one forward scan that resumes behind each inserted piece, so
 * inserted text is not searched.
 */
#include "editor/stage/text.hpp"

namespace tavik::stage_project {

std::size_t replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t n = 0;
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
    ++n;
  }
  return n;
}

}  // namespace tavik::stage_project
