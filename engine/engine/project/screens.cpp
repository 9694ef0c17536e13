#include "engine/engine/project/screens.hpp"

#include "common/json_read.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/walk.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/scans.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace tavik::screens {

namespace fs = std::filesystem;
using nlohmann::json;

std::string safe_screen_name(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        s += '_';
        break;
      case ' ':
        s += '-';
        break;
      default:
        s += c;
    }
  }
  std::string_view v = text::trim(s);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  if (v.empty()) return "屏幕";
  return std::string(v);
}

namespace {

std::uint32_t size_or(const json& obj, const char* key, std::uint32_t fallback) {
  auto it = obj.find(key);
  std::uint32_t v = fallback;
  if (it != obj.end()) {
    if (it->is_number_unsigned()) v = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) v = static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return std::max<std::uint32_t>(v, 1);
}

}  // namespace

ScreenSizes parse_screens(std::string_view json_text) {
  ScreenSizes out;
  auto doc = tavik::json::parse_generic(json_text);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto list = doc.find("screens");
  if (list == doc.end() || !list->is_array()) return out;
  for (const json& e : *list) {
    if (!e.is_object()) continue;
    auto name = e.find("name");
    if (name == e.end() || !name->is_string()) continue;
    std::string_view trimmed = text::trim(name->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    out[std::string(trimmed)] = {size_or(e, "width", 1920), size_or(e, "height", 1080)};
  }
  return out;
}

namespace {

constexpr std::array<std::string_view, 8> kScannedExts = {"html", "htm", "css", "js", "mjs", "json", "svg", "txt"};
constexpr std::array<std::string_view, 3> kPrefixes = {"https://", "http://", "file://"};
constexpr std::array<std::string_view, 3> kLocal = {"vrk-screen.localhost", "127.0.0.1", "localhost"};
constexpr std::size_t kExamined = 80;

bool scanned_type(std::string_view rel) {
  auto dot = rel.rfind('.');
  std::string ext(dot == std::string_view::npos ? rel : rel.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(kScannedExts.begin(), kScannedExts.end(), ext) != kScannedExts.end();
}

// The first address in `page` that leads off the machine, if any.
std::optional<std::string> outside_address(std::string_view page) {
  for (std::string_view prefix : kPrefixes) {
    for (std::size_t pos = page.find(prefix); pos != std::string_view::npos; pos = page.find(prefix, pos + prefix.size())) {
      std::size_t len = std::min(kExamined, page.size() - pos);
      // End at a character boundary (the text is valid UTF-8).
      while (pos + len < page.size() && (static_cast<unsigned char>(page[pos + len]) & 0xC0) == 0x80) --len;
      std::string_view addr = page.substr(pos, len);
      addr = addr.substr(0, addr.find_first_of("\n\r \"'();<>"));
      bool local = std::any_of(kLocal.begin(), kLocal.end(),
                               [&](std::string_view m) { return addr.find(m) != std::string_view::npos; });
      if (!local) return std::string(addr);
    }
  }
  return std::nullopt;
}

struct Walk {
  const ScreenSizes& sizes;
  Collected out;
  std::uint64_t total = 0;

  void screen(const fs::path& dir, const std::string& name) {
    artifact::ArtifactScreen bundle;
    bundle.id = name;
    // The common walk: linked folders are never entered, so it stays inside
    // and cannot loop; a link is taken only when it names a regular file
    // inside this screen folder.
    fsx::WalkOptions o;
    o.within = dir;
    fsx::walk(
        dir,
        [&](const fsx::WalkEntry& e) {
          if (e.is_readable_file()) file(dir, e.path, name, bundle);
          return fsx::WalkStep::next;
        },
        o);
    if (bundle.files.empty()) {
      out.warnings.push_back(fmt::format("屏幕「{}」里没有可打包的文件", name));
      return;
    }
    if (std::none_of(bundle.files.begin(), bundle.files.end(),
                     [](const artifact::ArtifactFile& f) { return f.path == "index.html"; }))
      out.warnings.push_back(fmt::format("屏幕「{}」缺 index.html（播放时会空白）", name));
    auto size = sizes.find(name);
    bundle.width = size != sizes.end() ? size->second.first : 1920;
    bundle.height = size != sizes.end() ? size->second.second : 1080;
    out.screens.push_back(std::move(bundle));
  }

  void file(const fs::path& dir, const fs::path& path, const std::string& screen, artifact::ArtifactScreen& bundle) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // Only regular files hold bytes to pack; a pipe or device would block or never end.
    if (ec || !fs::is_regular_file(st)) return;
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return;
    std::string rel = text::to_valid_utf8_lossy(path.lexically_relative(dir).generic_string());
    if (rel.empty() || rel == ".") return;
    std::replace(rel.begin(), rel.end(), '\\', '/');

    auto too_big = [&](std::uint64_t n) {
      out.warnings.push_back(fmt::format("屏幕「{}」的 {} 有 {:.1f}MB，超过单文件 16MB 上限，已跳过（页面里会 404）",
                                         screen, rel, static_cast<double>(n) / 1024.0 / 1024.0));
    };
    auto over_total = [&] {
      out.warnings.push_back(fmt::format("屏幕页面总量超过 64MB，{} 及之后的文件已跳过（大视频请现场单独放）", rel));
    };
    if (size > kMaxFileBytes) return too_big(size);
    if (total + size > kMaxTotalBytes) return over_total();
    std::string bytes;
    try {
      bytes = fsx::read_file(path);
    } catch (const Error&) {
      out.warnings.push_back(fmt::format("屏幕「{}」的 {} 读取失败，已跳过", screen, rel));
      return;
    }
    // The file may have grown since its size was read.
    if (bytes.size() > kMaxFileBytes) return too_big(bytes.size());
    if (total + bytes.size() > kMaxTotalBytes) return over_total();

    if (bytes.size() <= kMaxScannedBytes && scanned_type(rel) && text::is_valid_utf8(bytes)) {
      if (auto addr = outside_address(bytes))
        out.warnings.push_back(fmt::format(
            "屏幕「{}」的 {} 引用了外部地址 {}：现场断网会加载失败，建议把这些文件放到屏幕目录里一起打包（不要依赖 CDN）",
            screen, rel, *addr));
    }
    total += bytes.size();
    bundle.files.push_back(artifact::ArtifactFile{rel, hash::base64_encode(bytes), hash::sha256_hex(bytes)});
  }
};

}  // namespace

namespace {

std::string leads_out(std::string_view part) {
  return fmt::format("路径越界：「{}」是链接，指向工程外面，屏幕页不经由它打包", part);
}

}  // namespace

Collected collect_screen_pages(const fs::path& project, const ScreenSizes& sizes) {
  const fs::path root = project / "屏幕";
  std::vector<std::pair<std::string, fs::path>> folders;
  std::error_code ec;
  // A screen folder (or the screens folder) that is a link out of the project
  // is refused by name: passing it over would drop that screen from the
  // version without a word.
  if (fs::is_symlink(root, ec) && !fsx::is_within(project, root)) throw Error(leads_out("屏幕"));
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  while (auto dir = compile::screen_dirs_next(it)) {
    // A linked screen folder is taken when it stays inside the project.
    if (!fsx::is_within(project, *dir))
      throw Error(leads_out("屏幕/" + text::to_valid_utf8_lossy(dir->filename().string())));
    folders.emplace_back(dir->filename().string(), *dir);
  }
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Walk walk{sizes, {}, 0};
  for (const auto& [raw, path] : folders) {
    std::string name = text::to_valid_utf8_lossy(raw);
    if (name.empty()) continue;
    walk.screen(path, name);
  }
  return std::move(walk.out);
}

json screens_manifest(const std::vector<artifact::ArtifactScreen>& screens) {
  json out = json::object();
  for (const auto& s : screens) {
    json files = json::object();
    for (const auto& f : s.files) files[f.path] = f.sha256;
    out[s.id] = std::move(files);
  }
  return out;
}

}  // namespace tavik::screens
