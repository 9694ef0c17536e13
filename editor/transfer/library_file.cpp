/*
 * Writes the library file and the device file, and merges a library file back into the personal
 * library. Both exports build one JSON document from the database rows, settle the path and hand
 * the text to a common writer, which goes through the project's root when the path lies inside the
 * current project. Import reads, parses and checks the version before it merges anything, so a
 * refusal up to that point leaves the library as it was.
 */
#include "editor/transfer/library_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"
#include "editor/transfer/files.hpp"
#include "editor/transfer/merge.hpp"
#include "editor/transfer/package.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/library.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/artifact/content_pack.hpp"  // place_in_project
#include "engine/engine/store/store.hpp"

namespace tavik::lib {

namespace fs = std::filesystem;

namespace {

// A blank target counts as none: "  " gives the fallback, while " a.json " gives "a.json".
std::string file_text(const std::optional<std::string>& target, const std::string& fallback) {
  if (target && !text::trim(*target).empty()) return std::string(text::trim(*target));
  return fallback;
}

// Writes a file for the user (its folder made when missing); a failure is
// the system's own text. A file inside the current project (by its written
// or its resolved path) is written from the project's root by descriptor: a
// linked folder on the way is refused by name, never written through.
void write_user_file(const std::string& path_text, std::string_view bytes) {
  const fs::path p(path_text);
  if (const auto project = current_project_dir()) {
    if (auto rel = content_pack::place_in_project(*project, p); rel && !rel->empty()) {
      // Rebuilt from the project's root and the relative place, so the walk by descriptor starts
      // at that root even when the user's path reached the project another way.
      const fs::path file = *project / fs::u8path(*rel);
      try {
        const fsx::Dir folder = fsx::open_dir_within(*project, file.parent_path(), true);
        fsx::write_at(folder, file.filename().string(), bytes);
      } catch (const Error& e) {
        // The kind is carried over for callers that test it; the ordinary write below passes on
        // the message alone.
        throw Error(e.kind(), e.message());
      }
      return;
    }
  }
  std::error_code ec;
  // The error code is not examined here: when the folder could not be made, the write that follows
  // fails and reports it.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  try {
    fsx::atomic_write(p, bytes);
  } catch (const Error& e) {
    throw Error(e.message());
  }
}

}  // namespace

std::string export_library(const std::optional<std::string>& target, const std::string& assets_json) {
  auto library = resource_library();
  const auto elements = store::list_elements_with_scope(*library);
  const auto devices = store::list_devices_with_scope(*library);

  nlohmann::json doc = nlohmann::json::object();
  doc["assets"] = assets_value(assets_json);
  doc["devices"] = nlohmann::json::array();
  // Built-in rows stay out of the file, since the merge would mark them as the user's own on
  // import.
  for (const auto& [d, scope] : devices)
    if (scope != kBuiltinScope) doc["devices"].push_back(device_to_json(d));
  doc["editorVersion"] = kEditorVersion;
  doc["elements"] = nlohmann::json::array();
  for (const auto& [e, scope] : elements)
    if (scope != kBuiltinScope) doc["elements"].push_back(element_to_json(e));
  doc["exportedAt"] = unix_now();
  // Tied to the check in import_library, which refuses anything above 1. A package's library.json
  // says 2 and is read by import_project, which makes no such check.
  doc["schemaVersion"] = 1;

  const std::string path = file_text(target, fmt::format("{}/MyLibrary_{}.vrklib", kExportsDir, unix_now()));
  write_user_file(path, json::dump_pretty(doc));
  return path;
}

LibraryImportDto import_library(const std::string& src) {
  // The file the user picked (a link to it is as good as the file): read up
  // to its bound, its size looked at first; a larger one is refused unread.
  std::string body;
  try {
    std::uint64_t size = 0;
    auto read = fsx::read_file_at_most(src, kMaxLibraryFileBytes, size);
    // Thrown inside the try on purpose of one wording: the handler below gives this refusal the
    // same prefix as a failed read.
    if (!read) throw Error(fsx::too_large_refusal(src, size, kMaxLibraryFileBytes));
    body = std::move(*read);
  } catch (const Error& e) {
    throw Error(fmt::format("读取失败: {}", e.message()));
  }
  nlohmann::json doc;
  try {
    doc = read_library_text(body);
  } catch (const json::ReadError& e) {
    throw Error(fmt::format("不是有效的个人库文件: {}", e.message()));
  }
  // A document without a usable version passes; 1 is accepted and 2 is refused.
  if (auto version = library_schema_version(doc); version && *version > 1)
    throw Error(fmt::format("个人库版本过新（{}），请升级编辑器后再导入", *version));

  LibraryDocument lists = read_library_document(doc);
  auto library = resource_library();
  LibraryImportDto out;
  // Elements go before devices into one report, and copy numbers start from the renames already in
  // it: after one renamed element, the first device conflict tries "_copy2".
  import_element_library(*library, lists.elements, out.report);
  import_device_library(*library, lists.devices, out.report);
  out.assets = std::move(lists.assets);
  return out;
}

// Built-in devices are included here, unlike in export_library, and each is written with
// device_to_json rather than the venue-free form a package carries.
std::string export_device_library(const std::optional<std::string>& target,
                                  const std::optional<std::string>& device_id) {
  auto library = resource_library();
  const auto devices = store::list_devices_with_scope(*library);

  nlohmann::json selected = nlohmann::json::array();
  // A blank id means the same as no id: all devices are exported.
  const std::string id = device_id ? std::string(text::trim(*device_id)) : std::string();
  if (!id.empty()) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& row) { return row.first.id == id; });
    if (it == devices.end()) throw Error(fmt::format("设备库里没有这台设备：{}", id));
    selected.push_back(device_to_json(it->first));
  } else {
    for (const auto& [d, scope] : devices) selected.push_back(device_to_json(d));
  }

  nlohmann::json site;  // null unless site.json holds a JSON value
  if (auto body = fsx::try_read_file(site_json_path())) {
    // Broken JSON comes back as a discarded value instead of an exception, so a missing or damaged
    // site.json gives a null site and the export goes on.
    auto v = json::parse_generic(*body);
    if (!v.is_discarded()) site = std::move(v);
  }

  nlohmann::json doc = nlohmann::json::object();
  // The first entry again, or null for an empty library, where front() would be undefined. With
  // three devices, "device" repeats the first and "devices" holds all three.
  doc["device"] = selected.empty() ? nlohmann::json() : selected.front();
  doc["devices"] = selected;
  doc["editorVersion"] = kEditorVersion;
  doc["exportedAt"] = unix_now();
  doc["kind"] = "device";
  doc["schema"] = 1;
  doc["site"] = site;
  doc["source"] = "editor";

  const std::string path = file_text(target, fmt::format("{}/Device_{}.json", kExportsDir, unix_now()));
  write_user_file(path, json::dump_pretty(doc));
  return path;
}

}  // namespace tavik::lib
