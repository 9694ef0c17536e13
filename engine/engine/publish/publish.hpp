#pragma once
// Profile artifact assembly: a publish profile and the content its caller has
// prepared become an artifact with complete addressing (standard universes of
// 170 tiles, the precomputed address of every tile, the venue requirement,
// the layout and a preview), after an optional check of the local wiring whose
// outcome is only logged.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/dmx-proto/addr.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/store/types.hpp"

namespace tavik::store {
class Pool;
}

namespace tavik::publish {

// The baked content of the levels, as a publish request carries it and the
// assembly takes it over; every member may be absent.
struct BakedContent {
  std::optional<std::vector<artifact::ByteList>> frames;
  std::optional<std::vector<artifact::ByteList>> object_index_frames;
  std::optional<std::vector<artifact::ArtifactObject>> objects;
  std::optional<std::vector<artifact::ArtifactLevel>> levels;
  std::optional<std::string> binding_hash;
  std::optional<std::vector<artifact::ArtifactResource>> resources;
};

// What the caller hands over; every member may be absent.
struct ProfileContent : BakedContent {
  std::optional<std::string> site_text;
  std::optional<std::vector<std::string>> compatible_products;
};

// Tiles per standard universe (3 channels each from channel 1: 510 channels).
inline constexpr std::uint32_t kTilesPerUniverse = 170;

// The standard universes of a grid of `tiles` tiles: blocks of 170, block k on
// universe k (step and light). Throws Error "universe 超出 255 上限，请缩小格阵"
// beyond 256 blocks.
std::vector<addr::UniverseRange> standard_universes(std::uint64_t tiles);

// The largest standard universe count (universes 0..255).
inline constexpr std::uint64_t kMaxStandardUniverses = 256;

// The standard universes a grid of `tiles` tiles needs (170 tiles each).
std::uint64_t universes_needed(std::uint64_t tiles);

// The largest grid of about the shape of `width` x `height` whose standard
// universes fit (at least 1 x 1).
std::pair<std::uint32_t, std::uint32_t> largest_fitting_grid(std::uint32_t width, std::uint32_t height);

// Why a `width` x `height` grid cannot be sent ("{w}×{h} 共 {n} 格要 {u} 个
// universe…能放下的最大格阵约 {w'}×{h'}"); none when its standard universes fit.
std::optional<std::string> grid_overflow(std::uint32_t width, std::uint32_t height);

// Refuses, before anything is baked, a grid whose standard universes do not
// fit: Error "universe 超出 255 上限，请缩小格阵：" + grid_overflow.
void check_grid_fits(std::uint32_t width, std::uint32_t height);

// Builds the artifact of profile `profile_id` and returns it with the
// profile's device. Reads the profile, its device and its level; throws Error
// with the database's message or "发布配置不存在: {}", "设备不存在: {}",
// "画布不存在: {}", the universe limit (check_grid_fits) or "未知 layout: {}".
std::pair<artifact::Artifact, store::Device> assemble_profile_artifact(store::Pool& pool,
                                                                       const std::string& profile_id,
                                                                       ProfileContent content);

}  // namespace tavik::publish
