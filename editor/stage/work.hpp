#pragma once
// The work record `work.json` of a stage project: created on first use,
// otherwise returned as stored.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::stage_project {

// "w-<ms hex>-<random hex, at least 8 digits>".
std::string new_work_id(std::uint64_t now_ms);

// The stored record when `work.json` parses as JSON (any value, unchanged);
// else a new record written atomically. Throws the writer's error.
nlohmann::json ensure_work_json(const std::filesystem::path& project, std::string_view name);

// Largest cover picture, in bytes (a file of exactly this size is accepted).
constexpr std::uint64_t kCoverMax = 1048576;
// Longest work name, in Unicode scalar values.
constexpr std::size_t kWorkNameMax = 60;

// The version of the content skill installed in the project: the trimmed
// `.version` of `.codebuddy/skills/tavik-content`, else the `version` of its
// skill.json; nothing when neither gives one.
std::optional<std::string> installed_skill_version(const std::filesystem::path& project);

// The work record, created when missing (named after project.json).
nlohmann::json work_read(std::string_view dir);
// Stores `work` (JSON text; an object gets a fresh `updatedAtMs`) and returns
// it as stored. "work.json 不合法：{}".
nlohmann::json work_write(std::string_view dir, std::string_view work);
// The project card summary; reads only, never fails after `dir` resolves.
nlohmann::json work_summary(std::string_view dir);
// The cover as a data URL, or "" when there is none to show. Only a regular
// file inside the project is shown.
std::string work_cover(std::string_view dir);
// {"name", "ok", "syncedProject"}. "作品名不能为空", "作品名最多 60 个字符".
nlohmann::json work_rename(std::string_view dir, std::string_view name, bool sync_project);
// Copies the chosen picture to assets/cover.<ext> (or clears the cover when
// `source` is blank) and returns the new `cover` text. Only an earlier
// assets/cover.* inside the project is ever removed. "封面文件不存在",
// "只支持 png / jpg / webp", "封面图不能超过 1MB，请先压缩再选", "复制封面失败：{}".
std::string set_work_cover(std::string_view dir, const std::optional<std::string>& source);
// Stores the front end's recent-works list in the application-data folder.
// "列表格式不对：{}", "最近作品列表必须是数组".
void recent_export(std::string_view list);

}  // namespace tavik::stage_project
