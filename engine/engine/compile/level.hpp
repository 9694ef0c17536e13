#pragma once
// Pieces of the level compiler below the driver: writing one level (row,
// palette and flow entries, objects of declared or automatic layers, the
// timeline document), the per-level checks and summary, and the resolution
// of component references, exits and audio.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/id_table.hpp"
#include "engine/engine/compile/model.hpp"
#include "engine/engine/compile/timeline.hpp"
#include "engine/engine/store/types.hpp"

namespace tavik::compile {

class FrameText;

// Element ids of the three abilities and of the decoration element.
struct ElementIds {
  std::string eliminate;
  std::string trap;
  std::string safe;
  std::string deco;
};

// Component id → element id of its first part's ability.
using ComponentElements = std::map<std::string, std::string>;

// Instance id → id of the level that owns the row, for the instance rows of
// the project (kept up to date while levels are written). The ids are kept
// one after another in one text and found through an IdTable: a large level
// adds hundreds of thousands of rows.
class InstanceOwners {
public:
  // The level owning row `id`, or null.
  const std::string* owner(std::string_view id) const;
  // Row `id` belongs to `level` from now on.
  void set(std::string_view id, const std::string& level);
  // The same, unless the row has an owner already.
  void add(std::string_view id, const std::string& level);
  // The level owning row `id`; where none does, `level` owns it from now on
  // (and is what is returned).
  const std::string& claim(std::string_view id, const std::string& level);
  // Forgets every row `level` owns.
  void drop_level(const std::string& level);

private:
  static constexpr std::uint32_t kNone = (1u << 24) - 1;
  // A row: where its id starts in text_ (it ends where the next row's
  // starts) and its level's place in levels_ (or kNone).
  using Row = std::uint64_t;
  static std::uint64_t row_at(Row row) { return row >> 24; }
  static std::uint32_t row_level(Row row) { return static_cast<std::uint32_t>(row & kNone); }
  std::string_view id_of(std::uint32_t row) const {
    const std::uint64_t at = row_at(rows_[row]);
    const std::uint64_t end = row + 1 < rows_.size() ? row_at(rows_[row + 1]) : text_.size();
    return std::string_view(text_).substr(at, end - at);
  }
  std::uint32_t level_index(const std::string& level);
  // The place of the row of `id`, added without an owner when there is none.
  std::uint32_t row_of(std::string_view id);
  void give(std::uint32_t row, std::uint32_t level);

  // Rows are only ever marked ownerless, never removed: the row lists name
  // them by place.
  std::string text_;                                       // the ids of rows_, one after another
  std::vector<Row> rows_;                                  // each id once
  IdTable table_;                                          // id → place in rows_
  std::deque<std::string> levels_;                         // never moved: owner() hands out pointers
  std::unordered_map<std::string, std::uint32_t> index_;  // level id → its place in levels_
  std::vector<std::vector<std::uint32_t>> level_rows_;     // per level; may name rows owned elsewhere now
  std::uint32_t last_level_ = kNone;                       // the level asked about last
};

struct LevelContext {
  store::Pool& db;
  std::string level_id;
  std::uint32_t ord = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t total_frames = 1;
  const LevelSpec& level;
  ElementIds ids;
  const ComponentElements& component_elements;
  // When given, instance ids of declared-layer objects that another level
  // already owns are made unique for this level.
  InstanceOwners* owners = nullptr;
  // When given (the same level as `level`), it is emptied but for its name
  // once its document text is built, before the text is stored: a large
  // level's objects are not held beside the document and SQLite's copy of it.
  LevelSpec* let_go = nullptr;
  // When given, called between the parts of the level's writing (the
  // compile's check: throwing stops it).
  const std::function<void()>* check = nullptr;
  // Whether the level's instance rows are written (not when only its
  // document is worked out).
  bool write_rows = true;
  // When given, runs the writing's statements that cannot stop part-way
  // (CompileOptions::whole).
  const std::function<void(const std::function<void()>&)>* whole = nullptr;
};

// Text written in pieces: a writer appends to `text` and calls piece_done()
// between two values; once `text` holds a piece's worth it goes to `emit`.
// Without `emit` the whole text stays in `text`.
struct TextPieces {
  static constexpr std::size_t kPiece = std::size_t{4} << 20;
  std::string text;
  std::function<void(std::string_view)> emit;
  std::uint64_t emitted = 0;  // bytes handed to `emit`
  void piece_done() {
    if (emit && text.size() >= kPiece) flush();
  }
  void flush() {
    if (emit && !text.empty()) {
      emit(text);
      emitted += text.size();
      text.clear();
    }
  }
  // Bytes written so far.
  std::uint64_t written() const { return emitted + text.size(); }
};

// The layers of a level's timeline document and the writers of its
// instance metadata and tracks (called once the instance rows are written,
// in document order: metadata first, tracks last; they may be called again
// and write the same text again, until the level is let go).
struct LayerOutput {
  nlohmann::json layers = nlohmann::json::array();
  // Appends the metadata object, {"<instance id>":{...},...}, ids in byte order.
  std::function<void(TextPieces&)> write_meta;
  // Appends the tracks, a comma between two (nothing when there are none).
  std::function<void(TextPieces&)> write_tracks;
  // Objects summed over the keyframes of the tracks (for reserving the text).
  std::uint64_t keyframe_objects = 0;
};

using AudioPair = std::pair<nlohmann::json, nlohmann::json>;

// ---- Level rows and instances -------------------------------------------

// Writes the level (replacing what was stored); returns the number of kept
// library sound keyframes.
std::uint64_t compile_level(const LevelContext& ctx);
// Empties a level but for its name.
void empty_level(LevelSpec& level);
// The components a level places, by the name its text gives them.
std::set<std::string> placed_components(const LevelSpec& level);
// "STATIC" for a decoration text, else the text itself.
std::string element_kind(std::string_view element);
// (layer, track) of each audio layer of a stored timeline document.
std::vector<AudioPair> stored_audio_layers(const nlohmann::json& doc);
// The layers of a level's stored timeline document, read in pieces (the
// document is never held whole, its keyframes are checked but never built);
// `found` tells whether there is one. Nothing
// when the piecewise reading does not take the document: the caller reads it
// whole. `check`, when given, is called before each piece is read (a
// compile's check: a stop it throws goes on to the caller).
std::optional<std::vector<FlashLayer>> stored_layers_in_pieces(store::Pool& db, const std::string& level_id,
                                                               bool& found,
                                                               const std::function<void()>* check = nullptr);
// The audio layers of a timeline document with their tracks, as
// stored_audio_layers gives them for the document read whole, from its text
// read in pieces: of the document only its layers and the tracks of its
// audio layers are read as values (the keyframes of the other tracks are
// checked, never built). Nothing when the piecewise reading does not take
// the document.
std::optional<std::vector<AudioPair>> audio_layers_in_pieces(FrameText& text);
// The same for a level's stored timeline document, read from the database
// in pieces. `found` tells whether there is a document; nothing when the
// piecewise reading does not take it: the caller reads it whole. `check` as
// for stored_layers_in_pieces.
std::optional<std::vector<AudioPair>> stored_audio_in_pieces(store::Pool& db, const std::string& level_id,
                                                             bool& found,
                                                             const std::function<void()>* check = nullptr);
// Refuses a level whose timeline document of `size` bytes passes `room`, the
// most its row can hold (store::frames_room), naming the level, the size and
// the limit.
void check_document_size(const LevelSpec& level, std::uint64_t size, std::uint64_t room);
// The same for the document compile_level would store for the level, worked
// out by counting its text as it is written; nothing is written to the
// database (`ctx.write_rows` is to be false). For a dry run.
void check_document(const LevelContext& ctx);
// Text of a flow speed: shortest round trip, no exponent, no ".0".
std::string flow_text(double speed);

// ---- Declared layers -----------------------------------------------------

struct LayerObject {
  std::string id;  // the object's; once its row is written, the row's
  // Its own element text (may be empty) and params: those of the placement
  // or of the cell that made the object, held by the level.
  const std::string* element = nullptr;
  const nlohmann::json* params = nullptr;  // null: none
  // Indices into frame_cells, by frame (cells of one frame in text order).
  std::span<const std::uint32_t> cells;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t first_frame = 0;
};

struct ObjectState {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  const FrameCellSpec* cell = nullptr;
};

struct ColourParams {
  std::string mode;  // "EXPLICIT" or "INHERIT"
  std::optional<Rgb> rgb;
};

// The values after "STATIC:", comma by comma; a value is a decimal 0..255
// with an optional leading "+" and blanks around it.
struct StaticValues {
  std::size_t pieces = 0;  // comma-separated pieces
  std::size_t bytes = 0;   // pieces that are a value
  Rgb rgb{};               // the first three values
};

// Writes the instance rows of the declared layers; the tracks are written
// from the returned output.
LayerOutput compile_layers(const LevelContext& ctx);
// The object at `frame`: as its last cell at or before the frame left it (of
// cells of one frame, the last), else as placed.
ObjectState state_at_frame(const LayerObject& object, const std::vector<FrameCellSpec>& cells,
                           std::uint32_t frame);
// Nothing when the text does not start with "STATIC:".
std::optional<StaticValues> static_values(std::string_view element);
// Explicit when exactly three pieces are values (the others are skipped).
ColourParams element_params(std::string_view element);
std::string symbol_for_capability(const ElementIds& ids, const ComponentElements& components,
                                  std::string_view element);
std::pair<std::int64_t, std::int64_t> relay_offset(const std::vector<const Anim*>& anims,
                                                   std::uint32_t frame);
// Adds one layer's keyframes × objects to the level's running total, and
// refuses the level (before its keyframes are built) once the total passes
// kMaxKeyframeObjects.
void count_keyframe_objects(const LevelSpec& level, std::uint64_t keyframes, std::uint64_t objects,
                            std::uint64_t& total);
// What writing the level's objects and tracks refuses (an object without an
// element, a timeline past kMaxKeyframeObjects), found by counting only:
// nothing is written or built. For a dry run.
void check_timeline(const LevelSpec& level, std::uint32_t total_frames);
// The same for the declared layers, and for the automatic ones.
void check_layer_timeline(const LevelSpec& level, std::uint32_t total_frames);
void check_auto_timeline(const LevelSpec& level, std::uint32_t total_frames);
// Adds the frames each animation steps through below `end`, and its last frame.
void insert_anim_frames(const std::vector<const Anim*>& anims, std::uint32_t end,
                        std::set<std::uint32_t>& frames);

// ---- Automatic layers ----------------------------------------------------

enum class CellEventState { None, Cleared, Set };
struct CellEvent {
  CellEventState state = CellEventState::None;
  std::string element;  // for Set
};

LayerOutput compile_auto_layers(const LevelContext& ctx);
std::pair<std::string, std::string> instance_ids(std::uint32_t ord, std::string_view kind,
                                                 std::uint32_t x, std::uint32_t y);
std::string element_for_kind(const ElementIds& ids, std::string_view element);
CellEvent events_at_cell(const FrameEvents& events, std::uint32_t x, std::uint32_t y,
                         std::uint32_t frame);
// The colour of a "STATIC:r,g,b" text of exactly three values.
std::optional<Rgb> parse_static_rgb(std::string_view element);
Rgb ramp_color(const std::vector<Rgb>& palette, double t);
std::optional<Rgb> deco_colour_at(const LevelSpec& level, std::uint32_t x, std::uint32_t y);
// A coordinate taken modulo the grid side (a side of 0 counts as 1), never negative.
std::int64_t wrap(std::int64_t v, std::uint32_t size);
// An explicit colour as [r, g, b]; null when the colour is inherited.
nlohmann::json rgb_json(const std::optional<Rgb>& rgb);
// The same as the text of an instance row, "[r,g,b]"; nothing when inherited.
std::optional<std::string> rgb_text(const std::optional<Rgb>& rgb);

// ---- Timeline document ---------------------------------------------------

// The timeline document text (what compile_level stores): the layers of
// `out`, then the audio layers of `clips` and the `kept` ones; its tracks in
// the same order. Keys in byte order, as the generic writer gives them.
std::string frame_model_text(LayerOutput out, const std::optional<std::vector<AudioClipSpec>>& clips,
                             const std::vector<AudioPair>& kept, std::uint32_t total_frames);
// The same in two steps: the audio and kept layers are added to `out` and
// their tracks returned; then the document is written (as often as needed).
std::vector<nlohmann::json> add_audio_layers(LayerOutput& out, const std::optional<std::vector<AudioClipSpec>>& clips,
                                             const std::vector<AudioPair>& kept, std::uint32_t total_frames);
void write_frame_model(const LayerOutput& out, const std::vector<nlohmann::json>& audio_tracks,
                       std::uint32_t total_frames, TextPieces& pieces);
// Keyframe objects from which a level's document is stored in pieces
// (counted once, then written into its row) rather than built whole; for
// tests.
std::uint64_t& piecewise_keyframe_objects();
// The same from whole values.
std::string frame_model_json(nlohmann::json layers, nlohmann::json tracks,
                             const std::optional<std::vector<AudioClipSpec>>& clips,
                             const std::vector<AudioPair>& kept, nlohmann::json instance_meta,
                             std::uint32_t total_frames);
nlohmann::json keyframes_json(const std::vector<const AudioClipSpec*>& clips);

// One object of a keyframe's scene, written as its JSON object.
struct SceneObjectText {
  std::string_view id;
  std::string_view ref_kind;  // "element" or "asset"
  std::string_view ref_id;
  std::int64_t x = 0;
  std::int64_t y = 0;
  const std::optional<Rgb>* rgb = nullptr;  // null or empty: inherited colour
  bool visible = true;
  const nlohmann::json* params = nullptr;   // null: {}
  std::string_view easing;
  const FrameCellSpec* cell = nullptr;      // its optional fields, when given
};
void append_scene_object(std::string& out, const SceneObjectText& object);
// A track of a layer: {"endFrame":…,"keyframes":[…],"layerId":…}, its
// keyframes {"easing":"hold","frame":…,"objects":[…]} between; the caller
// places the commas between tracks, keyframes and objects.
void begin_track(std::string& out, std::uint32_t end_frame);
void end_track(std::string& out, std::string_view layer_id);
void begin_keyframe(std::string& out, std::uint32_t frame);
void end_keyframe(std::string& out);

// ---- Checks, summary and warnings ------------------------------------------

struct SetTrail {
  std::string element;
  std::uint64_t trail_count = 0;
  std::uint64_t max_lit = 0;
  bool operator==(const SetTrail&) const = default;
};

std::uint32_t total_frames(const LevelSpec& level);
std::vector<std::uint32_t> event_frames(const FrameEvents& events);
std::vector<SetTrail> detect_set_trails(const LevelSpec& level);
// How the warning of a level whose block is fenced as another language
// begins: check_level says it before anything else of the level.
inline constexpr std::string_view kUnreadBlockWarning = "代码块开头写的是";

// Checks the level on its grid; appends its warnings and summary.
void check_level(const LevelSpec& level, std::uint32_t width, std::uint32_t height,
                 bool layers_required, CompileReport& report);
// The manual-layer warning for a level about to be written without layers.
std::optional<std::string> manual_layer_warning(const LevelSpec& level,
                                                const std::optional<std::string>& stored);
// The same for the level's stored document, read in pieces where it can be.
std::optional<std::string> stored_manual_layer_warning(const LevelSpec& level, store::Pool& db,
                                                       const std::string& level_id);

// ---- References, exits and audio -----------------------------------------

std::set<std::string> transition_names(const std::vector<LevelSpec>& levels);
std::set<std::string> transition_slots(const std::vector<LevelSpec>& levels);
std::string duration_text(const std::optional<std::uint32_t>& ms);
// Component name → id for placements and "asset:" references.
void resolve_components(std::vector<LevelSpec>& levels,
                        const std::map<std::string, std::string>& component_ids);
void resolve_exits(std::vector<LevelSpec>& levels,
                   const std::map<std::string, std::string>& level_ids_by_name,
                   const std::vector<std::string>& level_names,
                   const std::vector<store::Resource>& resources, CompileReport& report);
void resolve_audio(std::vector<LevelSpec>& levels, store::Pool& db,
                   const std::optional<std::filesystem::path>& project_dir, bool dry_run,
                   std::vector<store::Resource>& resources, CompileReport& report);

}  // namespace tavik::compile
