// Stage publish, quit, close guard and the recovery copy of the open
// project's two documents (.qvx/autosave.json).
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/sys.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/commands/shell_hooks.hpp"
#include "editor/preview/vite.hpp"
#include "editor/publish/stage_publish.hpp"
#include "editor/stage/files.hpp"

namespace tavik::commands::handlers {

namespace fs = std::filesystem;

namespace {

// A recovery file larger than this is not read (it is no copy of ours).
constexpr std::uintmax_t kRecoveryLimit = std::uintmax_t{64} << 20;

nlohmann::json parse_document(const std::string& text, std::string_view what) {
  try {
    return json::read<nlohmann::json>(text);
  } catch (const json::ReadError& e) {
    throw Error(fmt::format("{} 不合法：{}", what, e.message()));
  }
}

}  // namespace

Reply qvx_publish(Args& args) {
  const auto dir = args.get<std::string>("dir");
  const auto version = args.get<std::string>("version");
  return Reply::json_text(json::dump(stage_project::to_json(stage_project::publish_work(dir, version))));
}

Reply qvx_app_quit(Args&) {
  stage_project::stop_all_previews();
  if (auto quit = shell_hooks().quit) quit();
  return Reply::null();
}

Reply qvx_set_close_guard(Args& args) {
  const auto dirty = args.get<bool>("dirty");
  close_guard().exchange(dirty);
  return Reply::null();
}

Reply qvx_project_autosave(Args& args) {
  const auto dir = args.get<std::string>("dir");
  const auto project = args.get<std::string>("project");
  const auto stage = args.get<std::string>("stage");
  const fs::path root = stage_project::resolve_stage_project_dir(dir);
  nlohmann::json doc = nlohmann::json::object();
  doc["project"] = parse_document(project, "project");
  doc["stage"] = parse_document(stage, "stage");
  doc["savedAt"] = lib::unix_now_ms();
  // .qvx is made and entered by descriptor: a link there refuses, naming it.
  const fsx::Dir state = fsx::open_dir_within(root, root / ".qvx", true);
  fsx::write_at(state, "autosave.json", stage_project::pretty(doc));
  return Reply::null();
}

Reply qvx_project_recovery(Args& args) {
  const auto dir = args.get<std::string>("dir");
  // Read from .qvx entered by descriptor and bounded (the size looked at
  // first): what is recovered is saved into the project, so a link on the
  // way or at the file gives no recovery.
  const fs::path root = stage_project::resolve_stage_project_dir(dir);
  std::optional<std::string> text;
  try {
    text = stage_project::read_project_file(root, ".qvx/autosave.json", kRecoveryLimit);
  } catch (const Error&) {
  }
  if (!text) return Reply::null();
  nlohmann::json value = json::parse_generic(*text);
  if (value.is_discarded()) return Reply::null();
  return Reply::value(value);
}

Reply qvx_project_clear_recovery(Args& args) {
  const auto dir = args.get<std::string>("dir");
  const fs::path root = stage_project::resolve_stage_project_dir(dir);
  // Removed from .qvx entered by descriptor (a link there refuses, naming
  // it); the entry itself goes, never what a link there points at.
  const auto state = fsx::try_open_dir_within(root, root / ".qvx");
  if (!state) return Reply::null();
  const fsx::Kind kind = fsx::kind_at(*state, "autosave.json");
  if (kind != fsx::Kind::file && kind != fsx::Kind::link) return Reply::null();
  if (::unlinkat(state->fd(), "autosave.json", 0) != 0 && errno != ENOENT)
    throw Error(fmt::format("删除自动存档失败：{}", std::strerror(errno)));
  return Reply::null();
}

}  // namespace tavik::commands::handlers
