// The files of a stage project that come from elsewhere (a clone, an
// archive, another tool), read as the editor reads them: the input, split at
// NUL bytes, becomes project.json, stage.json, site.json, work.json (whose
// cover path names a picture), publish/current.json, the content skill's
// skill.json and the SDK's package.json of a scratch project.
// links: tavik_editor_preview tavik_editor_stage
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "editor/preview/static_server.hpp"
#include "editor/stage/channels.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/project_files.hpp"
#include "editor/stage/work.hpp"
#include "fuzz/fuzz_util.hpp"

namespace {

template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (const tavik::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  namespace sp = tavik::stage_project;
  using tavik::fuzz::put_file;
  static const fs::path root = [] {
    const fs::path r = tavik::fuzz::scratch_dir() / "proj";
    ::setenv("APPDATA", (tavik::fuzz::scratch_dir() / "appdata").c_str(), 1);
    put_file(r / "assets" / "cover.png", std::string("\x89PNG\r\n\x1a\n", 8));
    put_file(tavik::fuzz::scratch_dir() / "outside.png", "outside");
    std::error_code ec;
    fs::create_symlink(tavik::fuzz::scratch_dir() / "outside.png", r / "assets" / "link.png", ec);
    return r;
  }();
  const fs::path sdk = tavik::fuzz::scratch_dir() / "sdk";
  const auto parts = tavik::fuzz::parts_of(tavik::fuzz::json_input(data, size), 7);
  put_file(root / "project.json", parts[0]);
  put_file(root / "stage.json", parts[1]);
  put_file(root / "site.json", parts[2]);
  put_file(root / "work.json", parts[3]);
  put_file(root / "publish" / "current.json", parts[4]);
  put_file(root / ".codebuddy" / "skills" / "tavik-content" / "skill.json", parts[5]);
  put_file(sdk / "package.json", parts[6]);

  const std::string dir = root.string();
  quietly([&] { (void)sp::read_opened_project(dir).project.dump(); });
  quietly([&] { (void)sp::read_site(dir).dump(); });
  quietly([&] { (void)sp::device_channels(dir).dump(); });
  quietly([&] { (void)sp::work_summary(dir).dump(); });
  quietly([&] { (void)sp::work_cover(dir); });
  quietly([&] { (void)sp::work_read(dir).dump(); });
  quietly([&] { (void)sp::current_version(root); });
  quietly([&] { (void)sp::installed_skill_version(root); });
  quietly([&] { (void)sp::sdk_version(sdk); });
  quietly([&] { (void)sp::preview_inputs_map(root).dump(); });
  return 0;
}
