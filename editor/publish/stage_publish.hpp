#pragma once
// Publishing a stage project: build (npm run build) or pack statically into
// `publish/<version>/`, copy the SDK when pages use it, write `work.json` and
// `content-manifest.json`, make the page open from disk, check references and
// point the project's current version at the new folder.
#include <cstdint>
#include <filesystem>
#include <functional>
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
// failures; a failed build, blocked references and a version that could not
// be written whole (work.json, content manifest, current-version pointer)
// give `ok` false. Only a complete version takes the version's name, in one
// exchange, and the pointer names it; on any failure the previous version
// and the pointer stay as they were and the half-built folder is removed.
// A version holding a link that may lead out of it is never published: it
// is looked for before the exchange and again, under the versions lock, in
// the version as it stands in its place, and once more with the pointer
// written (a link put in meanwhile puts back the version and the pointer as
// they were), and the exchange is undone; so is
// an exchange that put a link or another folder in the version's place (the
// folder being filled swapped meanwhile), naming it.
// Leftovers of stopped runs and every blocked build are tidied first.
PublishResult publish_work(std::string_view project_dir, std::string_view version);

// For tests: called with the name of each step as a publish reaches it:
// "filled" (files copied), "work.json", "content-manifest.json" (before
// writing them), "links-checked" (the finished version was looked at for
// links, before the exchange), "swapped" (the version is in place, before
// it is looked at again), "current.json" (before the pointer is
// written) and "pointed" (the pointer written, before the last look for
// links). A hook that throws Error at a write step
// makes that write fail. Empty: none.
void set_publish_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace tavik::stage_project
