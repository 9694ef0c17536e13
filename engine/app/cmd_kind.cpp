// The engine commands' refusal of a stage project folder.
#include "engine/app/cmd.hpp"

#include <fmt/format.h>

#include "common/project_kind.hpp"
#include "engine/engine/project/util.hpp"

namespace tavik::cmd {

std::optional<std::string> stage_project_refusal(const std::filesystem::path& folder, std::string_view what) {
  const fsx::ProjectKindSeen seen = fsx::look_at_project_kind(folder);
  if (seen.kind != fsx::ProjectKind::stage) return std::nullopt;
  return fmt::format("{} 是舞台工程（{}），不是关卡工程：{}", project::path_text(folder), seen.reason,
                     what);
}

}  // namespace tavik::cmd
