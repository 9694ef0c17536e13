#include "editor/publish/stage_share.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "editor/publish/stage_refs.hpp"
#include "editor/stage/files.hpp"

namespace tavik::stage_project {

namespace {

namespace fs = std::filesystem;

bool is_external(std::string_view ref) { return ref.substr(0, 4) == "http" || ref.substr(0, 2) == "//"; }

std::string_view strip_slashes(std::string_view ref) {
  while (!ref.empty() && ref[0] == '/') ref.remove_prefix(1);
  return ref;
}

bool inside(const fs::path& target, const fs::path& root) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (r->empty()) continue;
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

// The text of a local file named by `ref`, or nothing when it cannot be read
// as UTF-8 or resolves (by its name or through a link) outside the folder.
std::optional<std::string> read_local(const fs::path& folder, std::string_view ref) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  auto lexical = normalize_path(root / fs::path(std::string(strip_slashes(ref))));
  if (!lexical || !inside(*lexical, root)) return std::nullopt;
  fs::path real = fs::weakly_canonical(*lexical, ec);
  if (ec || !inside(real, root)) return std::nullopt;
  std::string body;
  if (read_whole(real, body) != 0 || !text::is_valid_utf8(body)) return std::nullopt;
  return body;
}

// "</style" in any letter case would end the style element early.
void escape_style_end(std::string& css) {
  for (std::size_t pos = 0; pos + 7 <= css.size(); ++pos) {
    std::string name = css.substr(pos + 2, 5);
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (css[pos] == '<' && css[pos + 1] == '/' && name == "style") {
      css.insert(pos + 1, "\\");
      pos += 7;
    }
  }
}

}  // namespace

namespace {

// Reads the page and what it links from `folder`; the rewritten page goes
// into `into` when given (by descriptor), else by path.
void inline_page(const fs::path& folder, const fsx::Dir* into, std::vector<std::string>& log) {
  std::string page;
  if (read_whole(folder / "index.html", page) != 0 || !text::is_valid_utf8(page)) return;
  std::uint64_t inlined = 0;
  std::uint64_t pinned = 0;

  for (std::size_t pos = 0;;) {
    std::size_t start = page.find("<script", pos);
    if (start == std::string::npos) break;
    std::size_t gt = page.find('>', start);
    if (gt == std::string::npos) break;
    std::string_view tag = std::string_view(page).substr(start, gt - start);
    std::size_t resume = gt + 1;
    auto src = html_attr(tag, "src");
    if (!src || is_external(*src)) {
      pos = resume;
      continue;
    }
    std::size_t close = page.find("</script>", resume);
    if (close == std::string::npos) break;
    auto script = read_local(folder, *src);
    if (!script) {
      log.push_back(fmt::format("可分享包：无法内联 {}，保留外链", *src));
      pos = resume;
      continue;
    }
    if (script->find("import.meta.url") != std::string::npos) {
      std::string rel(strip_slashes(*src));
      text::replace_all(rel, "\\", "\\\\");
      text::replace_all(rel, "\"", "\\\"");
      pinned += text::replace_all(*script, "import.meta.url", fmt::format("(new URL(\"{}\", document.baseURI).href)", rel));
    }
    text::replace_all(*script, "</script>", "<\\/script>");
    std::string block = "<script type=\"module\">\n" + *script + "\n</script>";
    page.replace(start, close + 9 - start, block);
    ++inlined;
    pos = start + block.size();
  }

  for (std::size_t pos = 0;;) {
    std::size_t start = page.find("<link", pos);
    if (start == std::string::npos) break;
    std::size_t gt = page.find('>', start);
    if (gt == std::string::npos) break;
    std::string_view tag = std::string_view(page).substr(start, gt - start);
    bool sheet = tag.find("stylesheet") != std::string_view::npos;
    bool preload = tag.find("modulepreload") != std::string_view::npos;
    auto href = (sheet || preload) ? html_attr(tag, "href") : std::nullopt;
    if (!href || is_external(*href)) {
      pos = gt + 1;
      continue;
    }
    if (preload) {
      page.erase(start, gt + 1 - start);
      pos = start;
      continue;
    }
    auto css = read_local(folder, *href);
    if (!css) {
      log.push_back(fmt::format("可分享包：无法内联 {}，保留外链", *href));
      pos = gt + 1;
      continue;
    }
    escape_style_end(*css);
    std::string block = "<style>\n" + *css + "\n</style>";
    page.replace(start, gt + 1 - start, block);
    ++inlined;
    pos = start + block.size();
  }

  if (inlined > 0) {
    try {
      if (into) fsx::write_at(*into, "index.html", page);
      else fsx::atomic_write(folder / "index.html", page);
      log.push_back(fmt::format("可分享包：index.html 已内联 {} 个本地 JS/CSS，双击即玩", inlined));
    } catch (const Error& e) {
      log.push_back(fmt::format("可分享包：内联 index.html 失败：{}", e.message()));
    }
  }
  if (pinned > 0) log.push_back(fmt::format("可分享包：钉住模块地址 {} 处", pinned));
}

}  // namespace

void inline_share_page(const fs::path& folder, std::vector<std::string>& log) { inline_page(folder, nullptr, log); }

void inline_share_page(const fsx::Dir& folder, std::vector<std::string>& log) {
  inline_page(folder.path(), &folder, log);
}

}  // namespace tavik::stage_project
