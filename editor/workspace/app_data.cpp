/*
 * Reads and writes the editor's own files under app_data_dir(), and turns times and user text into
 * the strings the editor stores. Reads go through parse_json, which turns a parse failure into
 * nullopt, so getters can fall back to defaults. Replacements go through write_app_file, which
 * moves an unparsable file aside before the atomic write. set_current_project, save_site and
 * mark_clean_exit wrap a write failure in an Error of their own, while load_site swallows it.
 */
#include "editor/workspace/app_data.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::lib {

namespace {

// A parsed JSON null is still an engaged optional, so testing the result asks only whether the
// text parsed, not what it holds.
std::optional<nlohmann::json> parse_json(std::string_view body) {
  try {
    return json::read<nlohmann::json>(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

// A file that is there but cannot be read or parsed is renamed aside so the
// write that follows does not destroy it.
void keep_broken_aside(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and can be moved
  // aside like a broken file.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
  if (fs::is_directory(path, ec)) return;  // the write that follows reports it
  auto body = fsx::try_read_file(path);
  if (body && parse_json(*body)) return;
  fs::path aside = path;
  aside += fmt::format(".broken-{}", unix_now_ms());
  fs::rename(path, aside, ec);
  // Throwing here stops write_app_file before its atomic_write, so a file that could not be moved
  // keeps its bytes.
  if (ec) throw Error(fmt::format("{}: {}", ec.message(), path_text(path)));
  log::warn("workspace", fmt::format("{} 无法读取或解析，已另存为 {}", path_text(path), path_text(aside)));
}

// Empty or non-UTF-8 values count as unset. The pointer belongs to the environment, so copy the
// text before anything changes that variable.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v && text::is_valid_utf8(v)) return v;
  return nullptr;
}

// Days since 1970-01-01 → (year, month, day), proleptic Gregorian.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so a leap day falls at the end of the counted year. Day 20454
  // becomes 739922: era 5, doe 9437, yoe 25, doy 306, mp 10, which gives day 1, month 1. January
  // and February belong to the next calendar year, so 2025 becomes 2026.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

// ---- Generic files ----

std::optional<nlohmann::json> read_app_json(const fs::path& path) {
  auto body = fsx::try_read_file(path);
  if (!body) return std::nullopt;
  return parse_json(*body);
}

// The bytes are not checked here: text that is not JSON would be stored, then set aside as broken
// by the next call.
void write_app_file(const fs::path& path, std::string_view bytes) {
  keep_broken_aside(path);
  fsx::atomic_write(path, bytes);
}

// ---- Current project ----

fs::path current_project_json_path() { return app_data_dir() / "current_project.json"; }

CurrentProject current_project() {
  CurrentProject cp;
  auto v = read_app_json(current_project_json_path());
  if (!v || !v->is_object()) return cp;
  if (auto it = v->find("path"); it != v->end() && it->is_string()) cp.path = it->get<std::string>();
  if (auto it = v->find("name"); it != v->end() && it->is_string()) cp.name = it->get<std::string>();
  return cp;
}

// nlohmann::json objects sort their keys, so "name" comes out first whatever the order of
// assignment.
std::string current_project_json(const std::string& path, const std::string& name) {
  nlohmann::json o = nlohmann::json::object();
  o["path"] = path;
  o["name"] = name;
  return json::dump_pretty(o);
}

void set_current_project(const std::string& path, const std::string& name) {
  try {
    write_app_file(current_project_json_path(), current_project_json(path, name));
  } catch (const std::exception& e) {
    throw Error("写入当前工程配置失败: " + error_text(e));
  }
  // Runs only once the file is written, and outside the try, so an error from it would not carry
  // the write-failure prefix.
  refresh_screens_fingerprint();
}

// ---- Settings ----

fs::path settings_json_path() { return app_data_dir() / "settings.json"; }

fs::path project_root_dir() {
  fs::path root;
  if (auto v = read_app_json(settings_json_path()); v && v->is_object()) {
    if (auto it = v->find("projectRoot"); it != v->end() && it->is_string()) {
      auto t = text::trim(it->get_ref<const std::string&>());
      if (!t.empty()) root = fs::path(std::string(t));
    }
  }
  if (root.empty()) {
    const char* home = env_text("USERPROFILE");
    if (!home) home = env_text("HOME");
    // With neither variable usable, the folder is relative to the working directory.
    root = fs::path(home ? home : ".") / "Documents" / "Orvane" / "工程";
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  return root;
}

// ---- Venue data ----

std::string site_json_path() { return path_text(app_data_dir() / "site.json"); }

std::optional<std::string> load_site() {
  const fs::path site = app_data_dir() / "site.json";
  if (auto body = fsx::try_read_file(site)) {
    if (parse_json(*body)) return body;
  }
  try {
    auto pool = project_library();
    auto stage = store::load_stage(*pool);
    if (!stage) return std::nullopt;
    auto v = parse_json(*stage);
    // A null payload counts as no data, unlike a null in site.json, which is returned above.
    if (!v || v->is_null()) return std::nullopt;
    // Saving is only a cache step: if it fails, the payload already read is still returned.
    try {
      write_app_file(site, *stage);
    } catch (const std::exception&) {
    }
    return stage;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_site(std::string_view body) {
  // Checked before any file is touched, so a rejected body leaves the present site.json in place.
  if (!parse_json(body)) throw Error("场地数据不是合法 JSON");
  try {
    write_app_file(app_data_dir() / "site.json", body);
  } catch (const std::exception& e) {
    throw Error("写场地文件失败: " + error_text(e));
  }
}

// ---- Run marker and log ----

fs::path run_state_path() { return app_data_dir() / "run_state.json"; }

void mark_clean_exit() {
  const fs::path path = run_state_path();
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return;
  // An unparsable marker starts again as an empty object; write_app_file then keeps the old bytes
  // aside.
  nlohmann::json v = read_app_json(path).value_or(nlohmann::json::object());
  // Assigning by key on an array or scalar would throw in nlohmann::json.
  if (v.is_object()) {
    v["clean"] = true;
    v["cleanAt"] = local_timestamp();
  }
  try {
    write_app_file(path, json::dump(v));
  } catch (const std::exception& e) {
    throw Error("写运行标记失败：" + error_text(e));
  }
}

std::string local_timestamp_at(std::int64_t unix_seconds) {
  // 28800 is eight hours in seconds. Clamping first keeps both the quotient and the remainder
  // non-negative: 1767196799 becomes day 20453, second 86399, so 2025-12-31 23:59:59.
  const std::int64_t s = (unix_seconds < 0 ? 0 : unix_seconds) + 28800;
  const std::int64_t days = s / 86400;
  const std::int64_t sod = s % 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, sod / 3600, (sod / 60) % 60, sod % 60);
}

std::string local_timestamp() { return local_timestamp_at(static_cast<std::int64_t>(unix_now())); }

fs::path editor_log_path() {
  fs::path dir = app_data_dir() / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / "editor.log";
}

// ---- Names ----

std::string safe_name(std::string_view in) {
  std::string out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t start = pos;
    auto cp = text::next_code_point(in, pos);
    // An invalid sequence is skipped; the loop relies on next_code_point having moved pos past it.
    if (!cp) continue;
    if (*cp == U' ') {
      out += '_';
    } else if (*cp == U'-' || *cp == U'_' || text::is_alphanumeric(*cp)) {
      out.append(in.substr(start, pos - start));
    }
  }
  // "  my project  " is "__my_project__" by now: first is 2, last is 11, and ten characters
  // remain. Nothing but underscores, or nothing at all, gives npos.
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return fmt::format("project_{}", unix_now());
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

}  // namespace tavik::lib
