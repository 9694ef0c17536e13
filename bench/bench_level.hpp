#pragma once
// The level the artifact and publish benchmarks feed in: colour,
// object-index and part-index frames with a moving pattern, and eight
// eliminating objects, as the front end hands a level over.
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/engine/artifact/artifact.hpp"

namespace bench_level {

// A `width` × `height` level of `frames` frames; `scale` steepens the colour
// ramps (red x·scale, green y·scale, blue (x^y)·2·scale, each mod 256).
inline tavik::artifact::ArtifactLevel moving_level(std::uint32_t width, std::uint32_t height, std::uint32_t frames,
                                                   std::uint32_t scale) {
  tavik::artifact::ArtifactLevel l;
  l.id = "lv_bench";
  l.name = "bench";
  l.level_type = "NORMAL";
  l.frames.reserve(frames);
  l.object_index_frames.reserve(frames);
  l.part_index_frames.reserve(frames);
  const std::uint32_t tiles = width * height;
  for (std::uint32_t f = 0; f < frames; ++f) {
    std::vector<std::uint8_t> rgb(tiles * 3), obj(tiles, 0), part(tiles, 0);
    for (std::uint32_t i = 0; i < tiles; ++i) {
      const std::uint32_t x = i % width, y = i / width;
      rgb[i * 3] = static_cast<std::uint8_t>((x * scale + f) & 0xFF);
      rgb[i * 3 + 1] = static_cast<std::uint8_t>((y * scale + f * 3) & 0xFF);
      rgb[i * 3 + 2] = static_cast<std::uint8_t>(((x ^ y) * 2 * scale) & 0xFF);
      if ((x + f) % 16 < 2 && y % 8 < 2) {
        obj[i] = static_cast<std::uint8_t>(1 + (x / 16) % 8);
        part[i] = static_cast<std::uint8_t>(x % 2 + 2 * (y % 2));
      }
    }
    l.frames.push_back(std::move(rgb));
    l.object_index_frames.push_back(std::move(obj));
    l.part_index_frames.push_back(std::move(part));
  }
  for (std::uint8_t s = 1; s <= 8; ++s) l.objects.push_back({s, "ELIMINATE", 100, "res_std_hit", 1.0f, 4});
  return l;
}

}  // namespace bench_level
