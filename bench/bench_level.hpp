#pragma once
// The levels the artifact and publish benchmarks feed in: colour,
// object-index and part-index frames with a moving pattern, and eight
// eliminating objects, as the front end hands a level over; and master texts
// of a level for a compile and an engine bake.
#include <cstdint>
#include <string>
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

// The master text of one `side` × `side` level of `frames` frames whose every
// cell takes a new colour every frame: safe cells over the whole grid, their
// colours flowing along a palette (a keyframe per frame, each holding every
// cell).
inline std::string flowing_colours_master(std::uint32_t side, std::uint32_t frames) {
  const std::string n = std::to_string(side);
  return "## 流光\n```json\n{\"grid\": [" + n + ", " + n + "], \"totalFrames\": " + std::to_string(frames) +
         ", \"objects\": [{\"element\": \"SAFE\", \"pattern\": \"all\"}], "
         "\"palette\": [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]], \"flow\": {}}\n```\n";
}

// The master text of the same grid with one eliminating cell that moves
// across it, for comparison.
inline std::string moving_object_master(std::uint32_t side, std::uint32_t frames) {
  const std::string n = std::to_string(side);
  return "## 单点\n```json\n{\"grid\": [" + n + ", " + n + "], \"totalFrames\": " + std::to_string(frames) +
         ", \"objects\": [{\"element\": \"ELIMINATE\", \"at\": [[0, 0]]}], "
         "\"animations\": [{\"element\": \"ELIMINATE\", \"from\": 0, \"to\": " + std::to_string(frames - 1) +
         ", \"move\": [1, 0], \"step\": 1}]}\n```\n";
}

}  // namespace bench_level
