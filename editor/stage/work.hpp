#pragma once
// The work record `work.json` of a stage project: created on first use,
// otherwise returned as stored.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavik::stage_project {

// "w-<ms hex>-<random hex, at least 8 digits>".
std::string new_work_id(std::uint64_t now_ms);

// The stored record when `work.json` parses as JSON (any value, unchanged);
// else a new record written atomically. Throws the writer's error.
nlohmann::json ensure_work_json(const std::filesystem::path& project, std::string_view name);

}  // namespace tavik::stage_project
