// qvx profile list: the publish profiles of an engine project.
#include "tools/qvx/cli.hpp"

#include "common/error.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/store/store.hpp"

#include <filesystem>
#include <ostream>

namespace tavik::qvx {

// Refuses a bad path first, then a folder without a database, and only then opens it. Each profile
// becomes one tab-separated row: id, name, device, canvas.
int cmd_profile_list(const Args& a, std::ostream& out, std::ostream& err) {
  namespace fs = std::filesystem;
  check_positional(a, 1, 1, "工程目录", "qvx profile list <工程>");
  if (auto refusal = cmd::project_folder_refusal(fs::path(a.positional[0]))) throw Error(*refusal);
  fs::path db_path = fs::path(a.positional[0]) / "data.sqlite";
  std::error_code ec;
  // With the error code overload a failed lookup counts as "no database" and gets this same
  // message instead of a filesystem exception.
  if (!fs::is_regular_file(db_path, ec)) throw Error("不是引擎工程目录（没有 data.sqlite）：" + a.positional[0]);
  auto db = cmd::open_project_database(db_path);
  const auto profiles = store::list_profiles(*db);
  // An empty list is no failure: the status stays 0.
  if (profiles.empty()) err << "这个工程还没有发布配置（qvx run 会自动建一条「自动试跑」）\n";
  for (const auto& p : profiles)
    out << p.id << "\t" << p.name << "\t" << p.device_id << "\t" << p.canvas_id << "\n";
  return 0;
}

}  // namespace tavik::qvx
