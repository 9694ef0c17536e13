#pragma once
// Test helper: a project that can be published without a venue. Tests only.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/log.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::lib::testing {

// Compiles `masters` into the project at `dir` and adds a publish profile
// "p1" that sends to a simulator device "dev_loop" of `tile_count` tiles on
// 127.0.0.1.
inline void compile_with_loopback_profile(store::Pool& db, const std::filesystem::path& dir, std::string_view masters,
                                          std::uint32_t tile_count) {
  log::Capture quiet;
  compile::compile_masters(db, masters, dir, "qvx", {});
  store::Device dev;
  dev.id = "dev_loop";
  dev.name = "本机回环";
  dev.kind = "simulator";
  dev.tile_count = tile_count;
  dev.tx_ip = "127.0.0.1";
  store::upsert_device(db, dev);
  store::PublishProfile p;
  p.id = "p1";
  p.name = "本机";
  p.canvas_id = store::list_canvases(db).front().id;
  p.device_id = dev.id;
  p.tx_target_ip = "127.0.0.1";
  store::upsert_profile(db, p);
}

}  // namespace tavik::lib::testing
