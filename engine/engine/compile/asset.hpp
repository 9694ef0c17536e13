#pragma once
// The composite asset payload (`assets.payload`): typed reading, the colour
// forms, the compiler's part objects, and how a placed object that stands for
// a composite asset is drawn.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::compile {

struct SceneObject;
struct InstanceMetaInfo;
struct AssetSpec;

struct SymbolPart {
  std::string element_id;
  double dx = 0;
  double dy = 0;
  std::optional<std::string> color_mode;
  std::optional<std::int64_t> functional_index;
  std::optional<nlohmann::json> rgb;
  std::optional<std::string> param_key;
  std::optional<std::map<std::string, nlohmann::json>> param_values;
  bool operator==(const SymbolPart&) const = default;
};

struct Asset {
  std::string id;
  double w = 0;
  double h = 0;
  std::vector<SymbolPart> parts;
  std::optional<double> origin_x;
  std::optional<double> origin_y;
  bool operator==(const Asset&) const = default;
};

// Reads a payload; throws json::ReadError.
Asset read_asset(std::string_view text);

// A colour in one of its JSON forms: [r, g, b] of integers, or a text of three
// integers separated by commas ("[", "]" and spaces ignored); components
// clamped to 0..255. Anything else: none.
std::optional<std::array<std::uint8_t, 3>> parse_rgb(const nlohmann::json& value);

// The ids of the project's built-in capability elements.
struct BuiltinIds {
  std::string eliminate;
  std::string trap;
  std::string safe;
};

struct ComponentPart {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::string element;  // "ELIMINATE", "TRAP" or "SAFE"
};

// One part object per part: colorMode "INHERIT", dx, dy, elementId,
// functionalIndex null, paramValues {}, rgb null.
std::vector<nlohmann::json> object_params_json(const std::vector<ComponentPart>& parts, const BuiltinIds& ids);
// The compiler's payload of a component (keys in byte order when written).
nlohmann::json component_payload(const AssetSpec& component, const BuiltinIds& ids);

// One drawn cell of a composite asset.
struct DrawnPart {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::string element_id;
  std::optional<std::array<std::uint8_t, 3>> rgb;
  std::optional<std::int64_t> functional_index;
  std::uint8_t number = 0;  // list order, 255 from then on
  bool operator==(const DrawnPart&) const = default;
};

// The cells of `asset` as drawn for the placed object (position, rotation,
// scale, colour mode) with its instance metadata (may be null). `known`
// holds every composite asset by payload id, for nesting (five levels).
std::vector<DrawnPart> draw_asset(const Asset& asset, const std::map<std::string, Asset>& known,
                                  const SceneObject& object, const InstanceMetaInfo* meta);

// Where the parts of `asset` fall for an object standing on cell (0, 0) at a
// rotation and scale: what draw_asset gives as the parts' cells then, for
// callers that draw one object at many transforms.
class AssetShape {
public:
  AssetShape(const Asset& asset, const std::map<std::string, Asset>& known);
  std::size_t size() const { return offsets_.size(); }
  // Cell offsets, one per part in draw_asset's order.
  void place(double rotation, double scale_x, double scale_y, std::vector<std::array<std::int64_t, 2>>& out) const;

private:
  std::vector<std::array<double, 2>> offsets_;  // the parts' dx, dy
  double px_ = 0;
  double py_ = 0;
};

}  // namespace tavik::compile
