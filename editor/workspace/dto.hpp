#pragma once
// Transfer records sent to the front end and the JSON forms of elements and
// devices in library and project files.
//
// Typed records are written in their declared key order (json::Writer);
// generic forms (nlohmann::json) come out with their keys in byte order.
// A 32-bit float is written as its shortest text in a typed record, and
// widened to a 64-bit float in a generic one (0.8 → 0.800000011920929);
// a float that is not finite is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "editor/workspace/project.hpp"  // ProjectInfoDto
#include "engine/engine/store/types.hpp"

namespace tavik::json {
class Writer;
}

namespace tavik::lib {

// The report of a library merge.
struct MergeReportDto {
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
  std::vector<std::pair<std::string, std::string>> renamed;  // (before, after)
  std::vector<std::string> conflicts;

  bool operator==(const MergeReportDto&) const = default;
};

struct LibraryImportDto {
  MergeReportDto report;
  nlohmann::json assets;  // any value, written as given
};

struct ProjectImportDto {
  ProjectInfoDto info;
  MergeReportDto report;
  nlohmann::json assets;
};

// One finding of the asset reference check.
struct RefIssue {
  std::string level;  // "error" or "warn"
  std::string code;
  std::string detail;
  std::string file;

  bool operator==(const RefIssue&) const = default;
};

// The element the front end sends to save_element (camelCase keys). Only
// `id` and `name` are required; other keys outside the twelve are skipped.
struct ElementPayload {
  std::string id;
  std::string name;
  std::optional<std::string> category;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> points;
  std::optional<std::string> color_mode;
  std::optional<std::uint32_t> functional_index;
  std::optional<std::string> rgb;
  std::optional<std::string> capability_type;
  std::optional<std::string> sound_resource_id;
  std::optional<float> sound_gain;

  bool operator==(const ElementPayload&) const = default;
};

// ---- Typed writers (declared key order) ----

void write_resource_dto(json::Writer& w, const store::Resource& r);   // ResourceDto
void write_profile_dto(json::Writer& w, const store::PublishProfile& p);  // ProfileDto
void write_project_info(json::Writer& w, const ProjectInfoDto& info);
void write_merge_report(json::Writer& w, const MergeReportDto& report);
void write_library_import(json::Writer& w, const LibraryImportDto& dto);
void write_project_import(json::Writer& w, const ProjectImportDto& dto);

std::string serialize_resource_dto(const store::Resource& r);
std::string serialize_profile_dto(const store::PublishProfile& p);
std::string serialize_project_info(const ProjectInfoDto& info);
std::string serialize_merge_report(const MergeReportDto& report);
std::string serialize_library_import(const LibraryImportDto& dto);
std::string serialize_project_import(const ProjectImportDto& dto);

// ---- Elements and devices ----

// Generic objects with the snake_case keys (library and project files).
nlohmann::json element_to_json(const std::vector<store::Element>& elements);
nlohmann::json element_to_json(const store::Element& element);
nlohmann::json device_to_json(const store::Device& device);
// Compact texts in the record's key order: the identity of a record when
// importing a library.
std::string element_json_text(const store::Element& element);
std::string device_json_text(const store::Device& device);
nlohmann::json ref_issues_to_json(const std::vector<RefIssue>& issues);

// Reads the "elements" list of a library or project file: each entry an
// object with the twelve snake_case keys or a list of exactly the twelve
// values in order. Throws json::ReadError with the reader's message ("missing
// field `sound_gain`", "invalid length 11, expected struct Element with 12
// elements", "invalid length 13, expected fewer elements in array", …); no
// partial list is returned.
std::vector<store::Element> deserialize_element(const nlohmann::json& value);
// The same from JSON text; also refuses a key given twice in an object
// ("duplicate field `…`") and gives the position of a fault.
std::vector<store::Element> deserialize_element_text(std::string_view text);

// Reads an ElementPayload object; throws json::ReadError.
ElementPayload element_payload_from_json(const nlohmann::json& value);

}  // namespace tavik::lib
