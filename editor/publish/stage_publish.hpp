#pragma once
// Publishing a stage project: build (npm run build) or pack statically into
// `publish/<version>/`, copy the SDK when pages use it, write `work.json` and
// `content-manifest.json`, make the page open from disk, check references and
// point the project's current version at the new folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "editor/publish/stage_refs.hpp"

namespace tavik::stage_project {

struct PublishResult {
  bool ok = false;
  std::string out_dir;
  std::string log;
  std::uint64_t file_count = 0;
  std::vector<RefIssue> issues;
};
nlohmann::ordered_json to_json(const PublishResult& result);

// The npm launcher of the located Node runtime.
std::optional<std::filesystem::path> npm_path();

// Throws Error for a refused folder or version text and for file-system
// failures; a failed build or blocked references give `ok` false.
PublishResult publish_work(std::string_view project_dir, std::string_view version);

}  // namespace tavik::stage_project
