#include "engine/engine/project/screens.hpp"

#include "common/json_read.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/walk.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <optional>

namespace tavik::project {

std::optional<std::filesystem::path> screen_dirs_next(std::filesystem::directory_iterator& it) {
  std::error_code ec;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const auto& entry = *it;
    std::error_code e2;
    if (entry.is_directory(e2) && !e2) {
      auto p = entry.path();
      it.increment(ec);
      return p;
    }
  }
  return std::nullopt;
}

}  // namespace tavik::project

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

std::string leads_out(std::string_view part) {
  return fmt::format("路径越界：「{}」是链接，指向工程外面，屏幕页不经由它打包", part);
}

std::string leads_out_of_screen(std::string_view part) {
  return fmt::format("路径越界：「{}」是链接，指向屏幕文件夹外面，屏幕页不经由它打包", part);
}

struct Walk {
  const ScreenSizes& sizes;
  Collected out;
  std::uint64_t total = 0;

  // The screen folder is opened once (a linked one is followed) and must lie
  // inside the project, looked at on the open folder; it is walked from that
  // descriptor. Every file is opened once, from the folder holding it, and
  // packed from that descriptor: a file turned into a link during the walk,
  // or a link that leads out of the screen folder, fails the gathering,
  // naming it, instead of bringing outside bytes in or leaving the file out.
  void screen(const fs::path& project, const fs::path& dir, const std::string& name) {
    fsx::Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.get() < 0) return;  // gone, or no folder any more
    const fs::path real = fsx::opened_path(folder.get());
    if (real.empty() || !fsx::is_within(project, real)) throw Error(ErrorKind::outside_project, leads_out("屏幕/" + name));
    artifact::ArtifactScreen bundle;
    bundle.id = name;
    // The common walk: linked folders are never entered, so it stays inside
    // and cannot loop.
    fsx::WalkOptions o;
    o.within = real;
    fsx::walk_held(
        folder.get(), dir,
        [&](const fsx::WalkEntry& e) {
          const std::string shown = "屏幕/" + name + "/" + text::to_valid_utf8_lossy(e.rel);
          if (e.type == fsx::EntryType::file) {
            fsx::Fd fd{::openat(e.dir_fd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
            if (fd.get() < 0 && errno == ELOOP) throw Error(ErrorKind::outside_project, leads_out_of_screen(shown));
            file(fd.get(), e.rel, name, bundle);
          } else if (e.type == fsx::EntryType::special) {
            not_regular(e.rel, name);  // never opened: a pipe would block, a device never end
          } else if (e.type == fsx::EntryType::link) {
            // A link to a file or folder inside the screen folder is taken
            // (a folder is not entered); a dangling one holds nothing.
            if (e.target == fsx::EntryType::link) return fsx::WalkStep::next;
            if (!e.inside) throw Error(ErrorKind::outside_project, leads_out_of_screen(shown));
            if (e.target == fsx::EntryType::special) not_regular(e.rel, name);
            if (e.target != fsx::EntryType::file) return fsx::WalkStep::next;
            // A target that a writer replaces while it is opened has no name
            // left to judge its place by: the link is followed again, to the
            // new file.
            int opened_fd = -1;
            for (int tries = 1;; ++tries) {
              opened_fd = ::openat(e.dir_fd, e.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
              struct stat st {};
              if (opened_fd < 0 || ::fstat(opened_fd, &st) != 0 || st.st_nlink != 0) break;
              ::close(opened_fd);
              if (tries == 16) throw Error(fmt::format("{} 在打包时一再被改写替换，等写完再编译", shown));
            }
            fsx::Fd fd{opened_fd};
            if (fd.get() >= 0) {
              const fs::path opened = fsx::opened_path(fd.get());
              if (opened.empty() || !fsx::is_within(real, opened)) throw Error(ErrorKind::outside_project, leads_out_of_screen(shown));
            }
            file(fd.get(), e.rel, name, bundle);
          }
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

  // The screen's own page, `rel` below the screen folder: one that cannot be
  // packed is no skipped file but a screen that would play blank, which fails
  // the gathering, naming it.
  static bool is_page(const std::string& rel) { return rel == "index.html"; }
  [[noreturn]] static void cannot_pack_page(const std::string& screen, const std::string& rel, const std::string& why) {
    throw Error(fmt::format("屏幕「{}」的页面 {} {}，打包不了（播放时这块屏会空白）", screen, rel, why));
  }

  // A pipe, device or socket at `rel_raw` below the screen folder.
  void not_regular(const std::string& rel_raw, const std::string& screen) {
    const std::string rel = text::to_valid_utf8_lossy(rel_raw);
    if (is_page(rel)) cannot_pack_page(screen, rel, "不是普通文件");
    out.warnings.push_back(fmt::format("屏幕「{}」的 {} 不是普通文件，已跳过", screen, rel));
  }

  // Packs the file open as `fd` (-1 when it could not be opened), found at
  // `rel_raw` below the screen folder: its type and size are looked at on
  // the descriptor before anything is read.
  void file(int fd, const std::string& rel_raw, const std::string& screen, artifact::ArtifactScreen& bundle) {
    const int open_err = fd < 0 ? errno : 0;
    std::string rel = text::to_valid_utf8_lossy(rel_raw);
    if (rel.empty() || rel == ".") return;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const bool page = is_page(rel);
    auto unreadable = [&](int err) {
      if (page) cannot_pack_page(screen, rel, fmt::format("读取失败：{}", std::strerror(err)));
      out.warnings.push_back(fmt::format("屏幕「{}」的 {} 读取失败，已跳过", screen, rel));
    };
    struct stat st {};
    if (fd < 0) return unreadable(open_err);
    if (::fstat(fd, &st) != 0) return unreadable(errno);
    // Only regular files hold bytes to pack; a pipe or device would block or never end.
    if (!S_ISREG(st.st_mode)) return not_regular(rel_raw, screen);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

    auto too_big = [&](std::uint64_t n) {
      const double mb = static_cast<double>(n) / 1024.0 / 1024.0;
      if (page) cannot_pack_page(screen, rel, fmt::format("有 {:.1f}MB，超过单文件 16MB 上限", mb));
      out.warnings.push_back(
          fmt::format("屏幕「{}」的 {} 有 {:.1f}MB，超过单文件 16MB 上限，已跳过（页面里会 404）", screen, rel, mb));
    };
    auto over_total = [&] {
      out.warnings.push_back(fmt::format("屏幕页面总量超过 64MB，{} 及之后的文件已跳过（大视频请现场单独放）", rel));
    };
    if (size > kMaxFileBytes) return too_big(size);
    if (total + size > kMaxTotalBytes) return over_total();
    std::string bytes;
    const fsx::BoundedRead r = fsx::read_open_at_most(fd, kMaxFileBytes, bytes);
    // The file may have grown since its size was read.
    if (r.too_big) return too_big(r.size);
    if (r.err != 0) return unreadable(r.err);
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

Collected collect_screen_pages(const fs::path& project, const ScreenSizes& sizes) {
  const fs::path root = project / "屏幕";
  std::vector<std::pair<std::string, fs::path>> folders;
  std::error_code ec;
  // A screen folder (or the screens folder) that is a link out of the project
  // is refused by name: passing it over would drop that screen from the
  // version without a word.
  if (fs::is_symlink(root, ec) && !fsx::is_within(project, root))
    throw Error(ErrorKind::outside_project, leads_out("屏幕"));
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  while (auto dir = project::screen_dirs_next(it)) {
    // A linked screen folder is taken when it stays inside the project.
    if (!fsx::is_within(project, *dir))
      throw Error(ErrorKind::outside_project, leads_out("屏幕/" + text::to_valid_utf8_lossy(dir->filename().string())));
    folders.emplace_back(dir->filename().string(), *dir);
  }
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  Walk walk{sizes, {}, 0};
  for (const auto& [raw, path] : folders) {
    std::string name = text::to_valid_utf8_lossy(raw);
    if (name.empty()) continue;
    walk.screen(project, path, name);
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
