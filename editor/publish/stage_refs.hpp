#pragma once
// The reference check of a finished stage output folder: every page, style
// sheet and script is scanned for file references, and broken ones (rooted
// at "/", holding # ? %, leading out, missing, or differing in letter case
// from the file on disk) are reported.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::fsx {
class Dir;
}

namespace tavik::stage_project {

struct RefIssue {
  std::string level;  // "error" or "warn"
  std::string code;
  std::string detail;
  std::string file;  // relative to the checked folder, "/" separators
};
nlohmann::ordered_json to_json(const RefIssue& issue);

struct JsRef {
  std::string url;
  std::optional<std::string> base;  // folder relative to the checked folder
};

// Lexical normalisation; nothing when ".." climbs above the start.
std::optional<std::filesystem::path> normalize_path(const std::filesystem::path& path);

// Appends (relative path, full path) for every file below `folder` through
// the common walk: regular files and links to regular files inside `folder`;
// folder links are not entered.
void walk_files(const std::filesystem::path& folder, const std::string& prefix,
                std::vector<std::pair<std::string, std::filesystem::path>>& out);

std::string strip_js_comments(std::string_view text);
std::vector<JsRef> find_js_refs(std::string_view text);

// Value of attribute `name` in a tag: the first "name=" followed by a quote,
// up to the same quote. Unquoted values are not seen.
std::optional<std::string> html_attr(std::string_view tag, std::string_view name);

// The check of the folder held open: every file is listed by the common walk
// from that descriptor and read as the walk reached it, a regular file
// without following a link, so a folder swapped for a link meanwhile is never
// read through. The path form opens the folder first.
std::vector<RefIssue> check_references(const fsx::Dir& folder);
std::vector<RefIssue> check_references(const std::filesystem::path& folder);

// Why the finished folder held open may not be published, or nothing: a
// link below it whose text may lead out of it ("产物里的「{rel}」是链接，指向
// 产物外面"), found from that descriptor without following one, or a folder
// met twice under two names while it was looked at (a link being exchanged
// with it: "产物里的「{rel}」在检查时被换过（和链接来回对换）").
std::optional<std::string> version_link_refusal(const fsx::Dir& folder);

}  // namespace tavik::stage_project
