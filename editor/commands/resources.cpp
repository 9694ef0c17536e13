// Media resources: import a file, list, delete, read the bytes of and give
// the path of a stored resource; and the list of composite assets. None of
// them raises the project revision.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/workspace/dto.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/app/cmd/stop.hpp"
#include "engine/engine/project/resource.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::handlers {

namespace fs = std::filesystem;

Reply import_resource(Args& args) {
  auto path = args.get<std::string>("path");
  auto pool = lib::project_library();
  // A stop signal stops the import at its next step, before its row (the
  // file being copied, or placed without its row, is not kept), and the
  // answer says so; once the row is going in, the import finishes.
  cmd::StopGate gate(fmt::format("导入被中断：收到停止信号，{} 没有导入", path), nullptr);
  // What imports stopped by a kill left in the media folder goes first.
  resource::remove_dead_import_temps(lib::resource_dir());
  // The file is stored before its row is written, in one statement, so a
  // failed import leaves no row behind.
  resource::ImportSteps steps;
  steps.check = [&] { gate.check(); };
  steps.commit = [&](const std::function<void()>& step) { gate.commit(step); };
  try {
    auto imported = resource::import_file(*pool, lib::resource_dir(), project::u8path(path), steps);
    return Reply::json_text(lib::serialize_resource_dto(imported.resource));
  } catch (const Error& e) {
    // Its row waited for another program's write in vain.
    if (e.kind() != ErrorKind::database_busy) throw;
    throw cmd::held_by_another_program(pool->path(), "导入素材", "这个文件没有导入");
  }
}

Reply list_assets(Args& args) {
  auto pool = lib::project_library();
  nlohmann::json out = nlohmann::json::array();
  for (const auto& payload : store::list_asset_payloads(*pool)) {
    auto v = json::parse_generic(payload);
    if (!v.is_object()) continue;  // also a payload that is not JSON (discarded)
    auto id = v.find("id");
    if (id == v.end() || !id->is_string()) continue;
    out.push_back(std::move(v));
  }
  return Reply::value(out);
}

Reply list_resources(Args& args) {
  auto pool = lib::project_library();
  std::string out = "[";
  bool first = true;
  for (const auto& r : store::list_resources(*pool)) {
    if (!first) out += ',';
    first = false;
    out += lib::serialize_resource_dto(r);
  }
  out += ']';
  return Reply::json_text(std::move(out));
}

Reply delete_resource(Args& args) {
  auto id = args.get<std::string>("id");
  if (resource::is_std_resource(id)) throw Error("出厂标准音效不可删除（可在元件设置里换成别的素材）");
  auto pool = lib::project_library();
  const fs::path dir = lib::resource_dir();
  // The stored file (its name checked to stay inside the media folder); a
  // row that is missing or does not resolve deletes no file.
  std::optional<fs::path> file;
  try {
    file = resource::resource_path(*pool, dir, id);
  } catch (const std::exception&) {
    file.reset();
  }
  // The row goes first: when its delete fails, the file is still there.
  store::delete_resource(*pool, id);
  if (file) {
    // Removed from the media folder entered by descriptor from the project
    // folder: a linked media folder leads nowhere. A file that cannot be
    // removed stays.
    try {
      const fsx::Dir media = fsx::open_dir_within(dir.parent_path(), dir, false);
      ::unlinkat(media.fd(), file->filename().c_str(), 0);
    } catch (const Error&) {
    }
  }
  return Reply::null();
}

// Runs on a worker thread: the window's thread never reads the file. The
// file's size is looked at before it is read, and one too large for an answer
// is refused unread.
Reply resource_bytes(Args& args) {
  auto id = args.get<std::string>("id");
  auto pool = lib::project_library();
  const fs::path dir = lib::resource_dir();
  const fs::path path = resource::resource_path(*pool, dir, id);
  // Read once by descriptor from the media folder, never through a link.
  std::uint64_t size = 0;
  std::optional<std::string> bytes;
  try {
    bytes = resource::read_stored(*pool, dir, id, kBytesAnswerMax, size);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::outside_project) throw;
    throw Error(fmt::format("读素材失败（{}）：{}", path.string(), e.message()));
  }
  if (!bytes && size > kBytesAnswerMax) throw Error(bytes_too_big(size));
  if (!bytes) throw Error(fmt::format("读素材失败（{}）：{}", path.string(), std::strerror(ENOENT)));
  return Reply::bytes(std::move(*bytes));
}

Reply resource_path(Args& args) {
  auto id = args.get<std::string>("id");
  auto pool = lib::project_library();
  const fs::path p = resource::resource_path(*pool, lib::resource_dir(), id);
  return Reply::string(text::to_valid_utf8_lossy(p.string()));
}

}  // namespace tavik::commands::handlers
