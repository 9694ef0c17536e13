#include "editor/publish/stage_share.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// A page, script or style sheet past this is not read; nor is one that would
// take the page past kMaxPageBytes once inlined.
constexpr std::size_t kMaxFileBytes = kMaxProjectFileBytes;
constexpr std::size_t kMaxPageBytes = 4 * kMaxProjectFileBytes;

// Reads the regular file `name` in `dir`, opened without following a link:
// 0 with the bytes in `out`, or the errno (ELOOP for a link, ENOENT, EFBIG
// past `max` with its size in `size`).
int read_in(const fsx::Dir& dir, const std::string& name, std::size_t max, std::string& out, std::uint64_t& size) {
  const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  const fsx::BoundedRead r = fsx::read_open_at_most(fd, max, out);
  ::close(fd);
  if (r.too_big) {
    size = r.size;
    return EFBIG;
  }
  return r.err;
}

// The text of a local file named by `ref` below the folder held open, or
// nothing when it cannot be read as UTF-8 text of at most `max` bytes, lies
// (by its name) outside the folder, or is reached through a link: each
// folder on the way and the file are opened from the held folder without
// following one, so a link swapped in meanwhile cannot lead out.
std::optional<std::string> read_local(const fsx::Dir& folder, std::string_view ref, std::size_t max) {
  const auto rel = normalize_path(fs::path(std::string(strip_slashes(ref))));
  if (!rel || rel->empty() || rel->is_absolute()) return std::nullopt;
  std::vector<std::string> pieces;
  for (const auto& piece : *rel) pieces.push_back(piece.string());
  try {
    std::optional<fsx::Dir> at;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (!fsx::is_plain_name(pieces[i])) return std::nullopt;
      at = (at ? *at : folder).sub(pieces[i]);
    }
    if (!fsx::is_plain_name(pieces.back())) return std::nullopt;
    std::string body;
    std::uint64_t size = 0;
    if (read_in(at ? *at : folder, pieces.back(), max, body, size) != 0 || !text::is_valid_utf8(body))
      return std::nullopt;
    return body;
  } catch (const Error&) {
    return std::nullopt;  // a link or no folder on the way
  }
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

// Reads the page and what it links from the folder held open, and writes
// the rewritten page back into it.
void inline_page(const fsx::Dir& folder, std::vector<std::string>& log) {
  std::string page;
  std::uint64_t size = 0;
  const int got = read_in(folder, "index.html", kMaxFileBytes, page, size);
  if (got == EFBIG) {
    log.push_back(fmt::format("可分享包：{}", too_big_message("index.html", size, kMaxFileBytes)));
    return;
  }
  if (got != 0 || !text::is_valid_utf8(page)) return;
  // What the page may still grow by.
  auto room = [&page] { return page.size() < kMaxPageBytes ? kMaxPageBytes - page.size() : 0; };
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
    auto script = read_local(folder, *src, std::min(kMaxFileBytes, room()));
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
    auto css = read_local(folder, *href, std::min(kMaxFileBytes, room()));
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
      fsx::write_at(folder, "index.html", page);
      log.push_back(fmt::format("可分享包：index.html 已内联 {} 个本地 JS/CSS，双击即玩", inlined));
    } catch (const Error& e) {
      log.push_back(fmt::format("可分享包：内联 index.html 失败：{}", e.message()));
    }
  }
  if (pinned > 0) log.push_back(fmt::format("可分享包：钉住模块地址 {} 处", pinned));
}

}  // namespace

void inline_share_page(const fs::path& folder, std::vector<std::string>& log) {
  std::optional<fsx::Dir> held;
  try {
    held = fsx::open_root(folder);
  } catch (const Error&) {
    return;  // no folder: no page
  }
  inline_page(*held, log);
}

void inline_share_page(const fsx::Dir& folder, std::vector<std::string>& log) { inline_page(folder, log); }

}  // namespace tavik::stage_project
