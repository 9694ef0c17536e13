#pragma once
// The product version the system reports: `qvx version`, the level skill's
// "requires" and the editor's version texts.
#include <string_view>

namespace tavik::cmd {

inline constexpr std::string_view kProductVersion = "1.0.16";

}  // namespace tavik::cmd
