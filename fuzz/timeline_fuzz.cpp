// The timeline document of a level (`canvas_frames.payload`, written by the
// editor's front end): reading, sampling every track, sounds, and the bake
// of the level on a 7 × 7 grid; and the reading in pieces the project bake
// uses, which either leaves a document to the whole read or gives the whole
// read's model and bake, and the layers alone in pieces (keyframes checked,
// not built), with the sound layers a compile carries over as the whole
// document gives them.
// links: tavik_engine tavik_common
#include "common/error.hpp"
#include "common/json_read.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/compile/frame_stream.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/timeline.hpp"
#include "fuzz/fuzz_util.hpp"

#include <algorithm>
#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  const std::string text(fuzz::json_input(data, size));
  std::optional<compile::StreamedModel> streamed;
  const auto source = compile::text_in_memory(text);
  try {
    streamed = compile::stream_frame_model(*source);
  } catch (const compile::NotStreamed&) {
  }
  // The layers alone, the keyframes checked but not built: never taken where
  // the generic whole read refuses the document, and the sound layers a
  // compile carries over are the ones that read gives.
  std::optional<compile::StreamedModel> layers;
  try {
    layers = compile::stream_frame_layers(*source);
  } catch (const compile::NotStreamed&) {
  }
  const nlohmann::json generic = json::parse_generic(text);
  if (layers && generic.is_discarded()) __builtin_trap();
  if (streamed && !layers) __builtin_trap();
  if (const auto kept = compile::audio_layers_in_pieces(*source)) {
    if (*kept != (generic.is_discarded() ? std::vector<compile::AudioPair>{} : compile::stored_audio_layers(generic)))
      __builtin_trap();
  }
  compile::FlashState doc;
  try {
    doc = compile::read_flash_state(text);
  } catch (const Error&) {
    if (streamed) __builtin_trap();  // read in pieces what the whole read refuses
    return 0;
  }
  if (layers && !(layers->model.layers == doc.layers && layers->model.total_frames == doc.total_frames &&
                  layers->model.instance_meta == doc.instance_meta))
    __builtin_trap();
  if (streamed && doc.total_frames <= 2000) {
    bake_db::BakeContext context;
    bake_db::read_instance_meta(context, doc.instance_meta);
    std::optional<bake_db::BakedLevel> whole, pieces;
    try {
      whole = bake_db::bake_level(doc, context, "lv_fuzz", "fuzz", 7, 7);
    } catch (const Error&) {
    }
    try {
      pieces = bake_db::bake_level(streamed->model, streamed->loader.get(), context, "lv_fuzz", "fuzz", 7, 7);
    } catch (const Error&) {
    }
    if (whole.has_value() != pieces.has_value()) __builtin_trap();
    if (whole && (whole->frames != pieces->frames || whole->object_index_frames != pieces->object_index_frames ||
                  whole->part_index_frames != pieces->part_index_frames || whole->objects != pieces->objects ||
                  whole->warnings != pieces->warnings || whole->sounds != pieces->sounds))
      __builtin_trap();
  }
  if (streamed) {
    for (const auto& t : streamed->model.tracks)
      for (const auto& k : t.keyframes) streamed->loader->load(k);
    if (!(streamed->model == doc)) __builtin_trap();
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
