// A project package from another machine, imported as the editor imports it:
// the input, split at NUL bytes, becomes the package's project.json,
// site.json, stage.json and library.json and its data.sqlite (when that part
// is empty, a fresh project database made at start is used instead); the
// library part is also imported as a library file. The personal library and
// the imported projects live in a scratch folder, cleared from time to time.
// links: tavik_editor_transfer tavik_editor_workspace
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log.hpp"
#include "editor/transfer/library_file.hpp"
#include "editor/transfer/package.hpp"
#include "editor/workspace/library.hpp"
#include "editor/workspace/projects.hpp"
#include "fuzz/fuzz_util.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh project database, made once.
const std::string& template_database() {
  static const std::string bytes = [] {
    const fs::path base = tavik::fuzz::scratch_dir();
    ::setenv("APPDATA", (base / "appdata").c_str(), 1);
    ::setenv("USERPROFILE", (base / "home").c_str(), 1);
    fs::create_directories(base / "home");
    fs::create_directories(base / "work");
    if (::chdir((base / "work").c_str()) != 0) std::abort();
    tavik::log::set_sink([](tavik::log::Stream, std::string_view) {});
    tavik::lib::NewProjectArgs args;
    args.dir = (base / "template").string();
    args.name = "template";
    tavik::lib::new_project(args);
    tavik::lib::testing::reset_workspace_state();
    std::string db = read_all(base / "template" / "data.sqlite");
    if (db.empty()) std::abort();
    return db;
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& db = template_database();
  const fs::path base = tavik::fuzz::scratch_dir();
  const fs::path pkg = base / "pkg";
  std::error_code ec;
  fs::remove_all(pkg, ec);
  const auto parts = tavik::fuzz::parts_of(tavik::fuzz::json_input(data, size), 5);
  // An empty part leaves its file out, as a package may.
  const char* names[] = {"project.json", "site.json", "stage.json", "library.json"};
  for (int i = 0; i < 4; ++i)
    if (!parts[i].empty()) tavik::fuzz::put_file(pkg / names[i], parts[i]);
  tavik::fuzz::put_file(pkg / "data.sqlite", parts[4].empty() ? std::string_view(db) : parts[4]);
  try {
    (void)tavik::lib::import_project(pkg.string());
  } catch (const tavik::Error&) {
  }
  try {
    (void)tavik::lib::import_library((pkg / "library.json").string());
  } catch (const tavik::Error&) {
  }
  // Imported projects are not kept; the personal library is started again
  // now and then, so that it does not grow without end.
  fs::remove_all(base / "work" / "projects", ec);
  static unsigned runs = 0;
  if (++runs % 64 == 0) {
    tavik::lib::testing::reset_workspace_state();
    fs::remove_all(base / "appdata", ec);
  }
  return 0;
}
