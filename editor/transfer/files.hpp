#pragma once
// The files that carry projects, elements and devices between machines, as
// values: what a library document holds, the venue-free device records of a
// project package, the stage model with device ids re-pointed after a merge.
// Pure functions of their inputs (no files, no databases), so they can be
// tested and fuzzed on their own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine/store/types.hpp"

namespace tavik::lib {

// The written by-version of this editor in every file it exports.
inline constexpr const char* kEditorVersion = "1.0.16";

// The most read of a library file or a package's library.json (the user's
// elements and devices with the front end's assets); a larger one is refused
// before it is read.
inline constexpr std::size_t kMaxLibraryFileBytes = std::size_t{64} << 20;

// The lists of a library file, a project package's library.json or a device
// file. A list that is missing or does not decode counts as empty.
struct LibraryDocument {
  std::vector<store::Element> elements;
  std::vector<store::Device> devices;
  nlohmann::json assets = nlohmann::json::array();  // "assets", or [] when absent
};
LibraryDocument read_library_document(const nlohmann::json& doc);

// The text of a library file or a package's library.json as a generic value,
// read like every typed record: a key given twice in one object is refused
// ("duplicate field `id`" with its position), never resolved to one of the
// two values. Throws json::ReadError.
nlohmann::json read_library_text(std::string_view text);

// "schemaVersion" when it is an unsigned integer, else none.
std::optional<std::uint64_t> library_schema_version(const nlohmann::json& doc);

// The assets text of the front end as JSON; [] when it does not parse.
nlohmann::json assets_value(std::string_view assets_json);

// A device as exported in a project package: `ip`, `tx_ip`, `rx_ip` and
// `ports` become null; `boxes` loses the "boxIp" of each box object (null
// when it is not JSON).
nlohmann::json venue_free_device_json(const store::Device& device);

// The stage model text with every "deviceIds" entry equal to the first id of
// a pair replaced by its second (the first matching pair wins), as compact
// JSON; none when nothing changed or the text is not an object with such a
// list.
std::optional<std::string> remap_device_ids(std::string_view stage_text,
                                            const std::vector<std::pair<std::string, std::string>>& renamed);

}  // namespace tavik::lib
