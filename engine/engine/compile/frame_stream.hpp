#pragma once
// Reading a level's frame model piece by piece. A level whose every cell
// changes every frame stores a keyframe per frame holding every cell: its
// text and its records run to many times the size of what the bake makes of
// it. The bake reads such a model in two passes over the stored text: the
// first reads every keyframe (so a faulty document is refused as a whole
// read refuses it) but keeps only its frame, easing and sound; the second
// reads the objects of the one or two keyframes a frame shows, when the
// frame is painted.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine/compile/timeline.hpp"

namespace tavik::store {
class Pool;
}

namespace tavik::compile {

// Random access to the text of one stored frame model.
class FrameText {
public:
  virtual ~FrameText() = default;
  virtual std::size_t size() const = 0;
  // Copies the bytes [offset, offset + n) to `out`. Throws Error.
  virtual void read(std::size_t offset, std::size_t n, char* out) = 0;
};

// A text held in memory (not owned).
std::unique_ptr<FrameText> text_in_memory(std::string_view text);

// The stored frame model of a level, read from the database in pieces; kept
// open (and the database's view of it fixed) until destroyed. Nothing when
// the level has no frame model. Throws NotStreamed when the stored value is
// not one the pieces can be read from (not text), or the database refuses.
std::unique_ptr<FrameText> stored_frame_text(store::Pool& pool, const std::string& canvas_id, bool& found);

// A document the piecewise reading does not take (a form it does not follow,
// a fault anywhere, bytes that are no UTF-8): the caller reads it whole,
// which gives the same model or the whole read's own message.
struct NotStreamed {};

// Supplies the objects of keyframes that were read without them.
class KeyframeLoader {
public:
  virtual ~KeyframeLoader() = default;
  // Fills in the objects of `key` (a keyframe of the loader's model).
  virtual void load(const Keyframe& key) = 0;
  // Lets the objects of `key` go.
  virtual void unload(const Keyframe& key) = 0;
};

// A range of a text: where it starts and how many bytes it has.
struct TextRange {
  std::size_t at = 0;
  std::size_t size = 0;
};
// The bytes of `range` of `text`. Throws Error.
std::string text_of(FrameText& text, TextRange range);

// A frame model read by the first pass: every keyframe without its objects,
// and a loader of their objects from the same text.
struct StreamedModel {
  FlashState model;
  std::unique_ptr<KeyframeLoader> loader;
  // Where the text of the document's "layers" value lies (none when the
  // document has none), and the text of each track object, in the order of
  // the model's tracks.
  std::optional<TextRange> layers_text;
  std::vector<TextRange> track_texts;
};

// The first pass over `text` (which must outlive the result). Throws
// NotStreamed.
StreamedModel stream_frame_model(FrameText& text);

// The document as far as its layers and tracks go, for readers that need
// nothing of the keyframes (which layers a level has, which of them sound):
// every keyframe is only checked to be a JSON value the generic whole read
// takes (by the strict reader, which builds nothing), so that a document
// that read refuses is never taken. The model's tracks hold no keyframes and
// there is no loader. Throws NotStreamed.
StreamedModel stream_frame_layers(FrameText& text);

}  // namespace tavik::compile
