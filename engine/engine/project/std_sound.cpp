/*
 * Picks a capability's step sound by exact text match; the ids must equal those in std_sounds().
 */
#include "engine/engine/project/std_sound.hpp"

namespace tavik::project {

std::optional<std::string> std_sound_for(std::string_view capability) {
  if (capability == "ELIMINATE") return std::string("res_std_tile_correct");
  if (capability == "TRAP") return std::string("res_std_tile_wrong");
  return std::nullopt;
}

}  // namespace tavik::project
