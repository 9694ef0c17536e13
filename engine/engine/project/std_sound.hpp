#pragma once
// The standard step sound of an element capability.
#include <optional>
#include <string>
#include <string_view>

namespace tavik::project {

// "ELIMINATE" → "res_std_tile_correct", "TRAP" → "res_std_tile_wrong";
// any other text (also differently cased) → none.
std::optional<std::string> std_sound_for(std::string_view capability);

}  // namespace tavik::project
