#pragma once
// Lowering of one level block into a LevelSpec: names brought to canonical
// form, patterns expanded, layers, animations, exits, frame events, audio
// clips and per-frame cells checked. Failures throw tavik::Error with the
// user-facing message; warnings are collected in LevelSpec::warnings.
#include "engine/engine/compile/model.hpp"

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavik::compile {

// Lowers one level: `name` is its section name, `raw` its block.
LevelSpec lower_level(std::string name, RawLevel raw);

// "ELIMINATE", "TRAP" or "SAFE" for an ability element text (any of its
// names, trimmed, any case); throws the unsupported-element message otherwise.
std::string parse_element(std::string_view text);
// True for a decoration element name ("STATIC", "DECO", "装饰", "装饰格").
bool is_decoration(std::string_view text);
// "STATIC:r,g,b".
std::string static_element_id(const Rgb& rgb);
// Identifier form of a layer name or id ("layer" when nothing is left).
std::string layer_key(std::string_view text);
// Id of the declared layer that `ref` (trimmed) names, by id first, then by
// name; throws the missing-layer message naming `level`.
std::string resolve_layer(const std::vector<LayerSpec>& layers, std::string_view ref,
                          std::string_view level);
// Cells of a named pattern on a width × height grid, row by row.
std::vector<CellXY> expand_pattern(std::string_view pattern, std::uint32_t width,
                                   std::uint32_t height);

enum class ExitKind { End, Win, Lose };
ExitSpec lower_exits(const std::optional<RawExit>& exit);
std::optional<ExitCfg> lower_exit(const std::optional<RawExitCfg>& entry, ExitKind kind);
// Compact JSON of an exit's extras (sorted keys), none when they hold nothing.
std::optional<std::string> exit_ext_json(const ExitExt& ext);

FrameEvents lower_frame_events(const RawFrames& frames, std::string_view level);
std::vector<AudioClipSpec> lower_audio(const std::vector<RawAudio>& clips,
                                       std::string_view level);
std::vector<FrameCellSpec> lower_frame_cells(const std::vector<RawCell>& cells,
                                             const std::vector<LayerSpec>& layers,
                                             std::string_view level);
// "i_md_" + layer_key(layer id) + "_x_y".
std::string md_cell_id(std::string_view layer_id, std::uint32_t x, std::uint32_t y);
// The same for the cells of one layer, its key made once.
class CellIds {
public:
  explicit CellIds(std::string_view layer_id);
  std::string operator()(std::uint32_t x, std::uint32_t y) const;
  // "i_md_" + layer key + "_": what every id of the layer begins with.
  const std::string& prefix() const { return prefix_; }

private:
  std::string prefix_;
};
// True for the ids of the layers a level without declared layers is given
// (one per ability, "L_deco" for decorations, "L_symbol" for components).
bool is_auto_layer_id(std::string_view id);
// Prefix of the instance ids on those layers ("i_c" + level position ...).
inline constexpr std::string_view kAutoInstancePrefix = "i_c";

}  // namespace tavik::compile
