// The timeline document of a level (`canvas_frames.payload`, written by the
// editor's front end): reading, sampling every track, sounds, and the bake
// of the level on a 7 × 7 grid.
#include "common/error.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/compile/timeline.hpp"
#include "fuzz/fuzz_util.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  compile::FlashState doc;
  try {
    doc = compile::read_flash_state(fuzz::json_input(data, size));
  } catch (const Error&) {
    return 0;
  }
  (void)compile::instance_meta_map(doc.instance_meta);
  for (const auto& layer : doc.layers) {
    const compile::LayerTrack* track = compile::track_of(doc, layer.id);
    if (!track) continue;
    (void)compile::sound_spans(layer, *track, doc.total_frames);
    const auto keys = compile::sorted_keyframes(*track);
    const std::uint32_t end = compile::track_end_frame(*track, doc.total_frames);
    for (const compile::Keyframe* k : keys) {
      for (std::uint32_t f : {k->frame, k->frame + 1, end}) {
        for (const auto& s : compile::sample_sorted(keys, end, f)) {
          (void)compile::nearest_cell(s.x);
          (void)compile::nearest_cell(s.y);
        }
      }
    }
  }
  // Baking costs time in proportion to the frames: long documents are read
  // and sampled above, baked only when short.
  if (doc.total_frames > 2000) return 0;
  bake_db::BakeContext context;
  bake_db::read_instance_meta(context, doc.instance_meta);
  try {
    (void)bake_db::bake_level(doc, context, "lv_fuzz", "fuzz", 7, 7);
  } catch (const Error&) {
  }
  return 0;
}
