#include "editor/transfer/package.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"
#include "editor/transfer/files.hpp"
#include "editor/transfer/merge.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/library.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/artifact/content_pack.hpp"  // place_in_project
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProjectJson = "project.json";
constexpr const char* kLibraryJson = "library.json";
constexpr const char* kSiteJson = "site.json";
constexpr const char* kStageJson = "stage.json";
constexpr const char* kImportedName = "导入工程";
constexpr int kMaxFolderTries = 1000;

std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// The file's JSON value; a discarded value when it is missing, unreadable or
// not JSON.
// A file of a package folder (which comes from elsewhere), read from the
// folder held open without following a link: a link there leads nowhere,
// as if the file were missing.
std::optional<std::string> read_in_package(const fs::path& p) {
  try {
    return fsx::read_at(fsx::open_root(p.parent_path()), p.filename().string(),
                        std::numeric_limits<std::size_t>::max());
  } catch (const Error&) {
    return std::nullopt;
  }
}

nlohmann::json read_generic(const fs::path& p) {
  auto body = read_in_package(p);
  if (!body) return nlohmann::json(nlohmann::json::value_t::discarded);
  return json::parse_generic(*body);
}

std::optional<std::string> text_member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A file written once into a new package folder; its failure is the file
// system's own text.
void write_package_file(const fs::path& p, std::string_view bytes) {
  try {
    fsx::atomic_write(p, bytes);
  } catch (const Error& e) {
    throw Error(e.message());
  }
}

nlohmann::json compatible_products(store::Pool& pool) {
  try {
    auto stored = store::get_meta(pool, "compatible_products");
    if (stored) {
      auto v = json::parse_generic(*stored);
      if (v.is_array() && std::all_of(v.begin(), v.end(), [](const auto& x) { return x.is_string(); })) return v;
    }
  } catch (const std::exception&) {
  }
  return nlohmann::json::array();
}

// The files of a package that import reads. Each one that is there must be a
// plain file of the package folder, never a link: a link could lead the copy
// or the reads anywhere on the machine.
void check_package_files(const fs::path& folder, const fs::path& db) {
  std::vector<fs::path> files = {db, fs::path(db.native() + "-wal"), fs::path(db.native() + "-journal"),
                                 folder / kProjectJson, folder / kLibraryJson, folder / kSiteJson,
                                 folder / kStageJson};
  for (const auto& f : files) {
    std::error_code ec;
    auto st = fs::symlink_status(f, ec);
    if (st.type() == fs::file_type::not_found) continue;
    if (st.type() == fs::file_type::symlink)
      throw Error(fmt::format("工程包里有链接，已拒绝导入：{}", path_text(f)));
    if (st.type() != fs::file_type::regular)
      throw Error(fmt::format("不是有效的工程包：{}", path_text(f)));
  }
}

// Creates a new folder "<base>", or "<base>_2", "<base>_3", … when taken;
// never one that exists already.
fs::path create_new_folder(const std::string& base) {
  std::error_code ec;
  fs::create_directories(fs::path(base).parent_path(), ec);
  if (ec) throw Error(fmt::format("创建工程目录失败: {}", ec.message()));
  for (int n = 1; n <= kMaxFolderTries; ++n) {
    fs::path candidate = n == 1 ? fs::path(base) : fs::path(fmt::format("{}_{}", base, n));
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec && ec != std::errc::file_exists) throw Error(fmt::format("创建工程目录失败: {}", ec.message()));
  }
  throw Error(fmt::format("创建工程目录失败: {}", std::make_error_code(std::errc::file_exists).message()));
}

// Copies the package's database. A file with a write-ahead log beside it is
// copied as a consistent snapshot (log included); a lone file byte for byte,
// so the package is only read.
void copy_package_database(const fs::path& db, const fs::path& dest) {
  std::error_code ec;
  const fs::path wal(db.native() + "-wal");
  if (fs::is_regular_file(wal, ec) && fs::file_size(wal, ec) > 0 && !ec) {
    try {
      store::backup_file(db, dest);
    } catch (const Error& e) {
      throw Error(fmt::format("复制工程库失败: {}", e.message()));
    }
    return;
  }
  if (!fs::copy_file(db, dest, fs::copy_options::none, ec) || ec)
    throw Error(fmt::format("复制工程库失败: {}", ec.message()));
}

// The path made absolute against the working folder, without "." pieces
// (the form of the other project paths the editor records).
fs::path absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

template <class F>
void ignore_failure(F&& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

}  // namespace

// ---- Export ----

std::string export_project(const std::optional<std::string>& target, const std::string& assets_json) {
  const CurrentProject current = current_project();
  const fs::path db(current.path);
  if (!exists_any(db)) throw Error(fmt::format("当前工程库不存在：{}", current.path));

  std::string folder_text;
  if (target && !text::trim(*target).empty()) folder_text = std::string(text::trim(*target));
  else folder_text = fmt::format("{}/{}_{}.vrkproj", kExportsDir, safe_name(current.name), unix_now());
  const fs::path folder(folder_text);

  // A package is made outside the project: one inside it (by its written or
  // its resolved path, the project maybe reached another way) could go
  // through a linked folder of the project and write outside.
  const fs::path project_dir = db.has_parent_path() ? db.parent_path() : fs::path(".");
  if (auto rel = content_pack::place_in_project(project_dir, folder)) {
    std::string why;
    try {
      // The folder that would hold the package, to name a link on its way.
      const fs::path holder = fs::path(*rel).parent_path();
      if (!holder.empty()) (void)fsx::try_open_dir_within(project_dir, project_dir / holder);
    } catch (const Error& e) {
      why = "（" + e.message() + "）";
    }
    throw Error(fmt::format("导出位置不能在当前工程目录里面：{}{}", folder_text, why));
  }
  if (exists_any(folder)) throw Error(fmt::format("目标已存在，请换一个名字：{}", folder_text));
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (!ec && !fs::create_directory(folder, ec) && !ec)
    throw Error(fmt::format("目标已存在，请换一个名字：{}", folder_text));  // made meanwhile
  if (ec) throw Error(fmt::format("创建导出目录失败: {}", ec.message()));

  // A snapshot through SQLite, never the main file alone: changes still in
  // the write-ahead log belong to the project too. The edit lock stays with
  // the source: whoever holds it there does not hold the package's copy.
  try {
    store::backup_file(db, folder / kDatabaseFile);
    store::clear_lock_in_copy(folder / kDatabaseFile);
  } catch (const Error& e) {
    throw Error(fmt::format("复制工程库失败: {}", e.message()));
  }

  auto pool = project_library();
  (void)resource_library();

  write_package_file(folder / kSiteJson, load_site().value_or("null"));

  std::string kind = kDefaultWorkKind;
  try {
    if (auto stored = store::get_meta(*pool, kWorkKindKey)) kind = *stored;
  } catch (const std::exception&) {
  }

  const auto elements = store::list_elements_with_scope(*pool);
  const auto devices = store::list_devices_with_scope(*pool);

  nlohmann::json library = nlohmann::json::object();
  library["schemaVersion"] = 2;
  library["elements"] = nlohmann::json::array();
  for (const auto& [e, scope] : elements) library["elements"].push_back(element_to_json(e));
  library["devices"] = nlohmann::json::array();
  for (const auto& [d, scope] : devices) library["devices"].push_back(venue_free_device_json(d));
  library["compatibleProducts"] = compatible_products(*pool);
  library["assets"] = assets_value(assets_json);
  library["libraryPath"] = library_db_path();
  write_package_file(folder / kLibraryJson, json::dump_pretty(library));

  nlohmann::json created_at;
  try {
    if (auto stored = store::get_meta(*pool, "createdAt")) created_at = *stored;
  } catch (const std::exception&) {
  }
  nlohmann::json project = nlohmann::json::object();
  project["schemaVersion"] = 1;
  project["name"] = current.name;
  project["kind"] = kind;
  project["editorVersion"] = kEditorVersion;
  project["createdAt"] = created_at;
  project["exportedAt"] = unix_now();
  project["sourcePath"] = current.path;
  write_package_file(folder / kProjectJson, json::dump_pretty(project));

  return text::to_valid_utf8_lossy(folder_text);
}

// ---- Import ----

ProjectImportDto import_project(const std::string& src) {
  const fs::path source(src);
  std::error_code ec;
  const fs::path db = fs::is_directory(source, ec) ? source / kDatabaseFile : source;
  if (!exists_any(db)) throw Error(fmt::format("不是有效的工程包：{}", path_text(db)));
  const fs::path folder = db.has_parent_path() ? db.parent_path() : fs::path(".");
  // Everything the import reads is checked before anything is written.
  check_package_files(folder, db);

  const nlohmann::json project_doc = read_generic(folder / kProjectJson);
  const std::string name = text_member(project_doc, "name").value_or(kImportedName);

  auto library = resource_library();
  ProjectImportDto out;
  out.assets = nlohmann::json::array();
  nlohmann::json library_doc(nlohmann::json::value_t::discarded);
  if (auto body = read_in_package(folder / kLibraryJson)) {
    try {
      library_doc = read_library_text(*body);
    } catch (const json::ReadError&) {
      // Not a library document (a repeated key included): nothing is merged.
    }
  }
  if (!library_doc.is_discarded()) {
    LibraryDocument doc = read_library_document(library_doc);
    import_element_library(*library, doc.elements, out.report);
    import_device_library(*library, doc.devices, out.report);
    out.assets = std::move(doc.assets);
  }

  // The name is reduced to letters, digits, "-" and "_": one plain folder
  // name, whatever the package says.
  const fs::path target = create_new_folder(fmt::format("{}/{}_{}", kProjectsDir, safe_name(name), unix_now()));
  const fs::path new_db = target / kDatabaseFile;
  copy_package_database(db, new_db);
  // A new project that nobody edits yet: a lock an older package still
  // carries from its source would only block its editor.
  ignore_failure([&] { store::clear_lock_in_copy(new_db); });
  // Recorded absolute: the current-project file outlives the working folder
  // of this run.
  const std::string new_db_text = path_text(absolute_path(new_db));
  auto pool = open_database(new_db_text);

  ignore_failure([&] {
    auto stage = read_in_package(folder / kSiteJson);
    if (!stage) stage = read_in_package(folder / kStageJson);
    if (!stage) return;
    auto v = json::parse_generic(*stage);
    if (v.is_discarded() || text::trim(*stage) == "null") return;
    store::save_stage(*pool, *stage);
  });
  ignore_failure([&] {
    if (out.report.renamed.empty()) return;
    auto stage = store::load_stage(*pool);
    if (!stage) return;
    if (auto changed = remap_device_ids(*stage, out.report.renamed)) store::save_stage(*pool, *changed);
  });
  ignore_failure([&] {
    if (auto kind = text_member(project_doc, "kind")) store::set_meta(*pool, kWorkKindKey, *kind);
  });
  ignore_failure([&] { store::set_meta(*pool, "createdAt", nlohmann::json(std::to_string(unix_now())).dump()); });
  ignore_failure([&] { library::sync_elements(*library, *pool); });

  set_current_project(new_db_text, name);
  auto current = project_library();
  out.info = project_info(new_db_text, name, work_kind(*current));
  return out;
}

// ---- Export folder and package list ----

std::string default_export_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  fs::path dir = ec ? fs::path(kExportsDir) : cwd / "exports";
  fs::create_directories(dir, ec);
  return path_text(dir);
}

std::string package_display_name(const std::string& folder) {
  const fs::path p(folder);
  if (auto name = text_member(read_generic(p / kProjectJson), "name")) return *name;
  fs::path last = p.filename();
  if (last.empty()) last = p.parent_path().filename();
  if (!last.empty() && last != "." && last != "..") return path_text(last);
  return "工程";
}

std::vector<PackageEntry> list_project_packages() {
  struct Found {
    PackageEntry entry;
    std::optional<fs::file_time_type> time;
  };
  std::vector<Found> found;
  auto scan = [&](const char* root, const char* kind, bool folders_only) {
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (folders_only && !it->is_directory(e2)) continue;
      if (!exists_any(it->path() / kDatabaseFile)) continue;
      Found f;
      f.entry.path = path_text(it->path());
      f.entry.name = package_display_name(it->path().native());
      f.entry.kind = kind;
      auto t = fs::last_write_time(it->path(), e2);
      if (!e2) f.time = t;
      found.push_back(std::move(f));
    }
  };
  scan(kProjectsDir, "project", false);
  scan(kExportsDir, "package", true);

  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    const bool ap = a.entry.kind == "project", bp = b.entry.kind == "project";
    if (ap != bp) return ap;
    if (a.entry.kind != b.entry.kind) return false;
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    if (a.time && b.time) return *a.time > *b.time;
    return false;
  });
  std::vector<PackageEntry> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.entry));
  return out;
}

}  // namespace tavik::lib
