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

// Never fails; its findings are appended to `log`. The page and what it
// links are read from the folder held open (the path form opens it first),
// each folder on the way and each file opened without following a link, and
// the page is written back into it. A page, script or style sheet past
// 16 MB is not read ("可分享包：index.html 太大（…），没有读它" for the page,
// the line of a file that cannot be inlined for the others), nor one that
// would take the page past 64 MB.
void inline_share_page(const std::filesystem::path& folder, std::vector<std::string>& log);
void inline_share_page(const fsx::Dir& folder, std::vector<std::string>& log);

}  // namespace tavik::stage_project
