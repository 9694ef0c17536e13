#pragma once
// Strict readers of the level and component blocks of the master level text.
// Failures throw tavik::Error carrying the reader's message, which ends in
// " at line L column C" counted from the block's first line.
#include "engine/engine/compile/model.hpp"

#include <string_view>

namespace tavik::compile {

RawLevel read_raw_level(std::string_view block);
RawAsset read_raw_asset(std::string_view block);

}  // namespace tavik::compile
