#pragma once
// The shareable single-file page: the `index.html` of a finished folder is
// rewritten so that it opens from disk (local scripts and style sheets
// inlined, module-preload links dropped, the module's own address pinned).
#include <filesystem>
#include <string>
#include <vector>

namespace tavik::fsx {
class Dir;
}

namespace tavik::stage_project {

// Never fails; its findings are appended to `log`. The page is written back
// by path (a folder outside any project), or into the folder held open.
void inline_share_page(const std::filesystem::path& folder, std::vector<std::string>& log);
void inline_share_page(const fsx::Dir& folder, std::vector<std::string>& log);

}  // namespace tavik::stage_project
