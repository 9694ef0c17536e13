#include "editor/playback/scheme.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "editor/playback/screens.hpp"
#include "editor/workspace/project.hpp"

namespace tavik::playback {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoProject = "没有当前工程";
constexpr std::string_view kNoPath = "缺路径";
constexpr std::string_view kBadPath = "路径不合法";
constexpr std::string_view kNoFile = "文件不存在";
constexpr std::string_view kReadFailed = "读取失败";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two bytes as an unsigned 8-bit hexadecimal number; a leading "+"
// before one digit is accepted too.
std::optional<unsigned char> hex_byte(char a, char b) {
  const int lo = hex_value(b);
  if (lo < 0) return std::nullopt;
  if (a == '+') return static_cast<unsigned char>(lo);
  const int hi = hex_value(a);
  if (hi < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

ScreenResponse error_response(std::string_view text) {
  std::cerr << "[screen] 404 " << text << std::endl;
  ScreenResponse r;
  r.status = 404;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}};
  r.body = std::string(text);
  return r;
}

std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

}  // namespace

std::string_view screen_mime_type(std::string_view file_name) {
  const auto slash = file_name.find_last_of('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const auto dot = file_name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = text::to_lower(file_name.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTable{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  }};
  for (const auto& [e, mime] : kTable)
    if (e == ext) return mime;
  return "application/octet-stream";
}

std::string percent_decode_bytes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      if (auto b = hex_byte(in[i + 1], in[i + 2])) {
        out.push_back(static_cast<char>(*b));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

std::string percent_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string request_path(std::string_view address) {
  std::string_view rest = address;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return "/";
  return std::string(rest);
}

namespace {

// The folder 屏幕 of `root`, entered from it without following a link: its
// descriptor, or the text of the 404 (the refusal naming a link there,
// "文件不存在" when it is missing or no folder).
struct PagesFolder {
  int fd = -1;
  std::string error;
  PagesFolder() = default;
  PagesFolder(const PagesFolder&) = delete;
  PagesFolder& operator=(const PagesFolder&) = delete;
  ~PagesFolder() {
    if (fd >= 0) ::close(fd);
  }
};

void open_pages(const fs::path& root, PagesFolder& out) {
  const fs::path folder = root / lib::kScreensFolder;
  out.fd = fsx::open_folder_within(root, folder, false);
  if (out.fd >= 0) return;
  const int err = errno;
  out.error = err == ELOOP ? fsx::folder_refusal(root, folder, err) : std::string(kNoFile);
}

// One piece of the path being resolved, with the link whose text gave it
// (as a refusal names it), none for a piece of the request.
struct Piece {
  std::string name;
  std::shared_ptr<const std::string> link;
};

// The pieces of a path text, in order.
void push_pieces(std::string_view text, std::deque<Piece>& todo, bool front,
                 const std::shared_ptr<const std::string>& link = nullptr) {
  std::vector<Piece> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back({std::string(text.substr(start, end - start)), link});
    start = end + 1;
  }
  if (front) todo.insert(todo.begin(), pieces.begin(), pieces.end());
  else todo.insert(todo.end(), pieces.begin(), pieces.end());
}

constexpr int kMaxLinks = 40;  // as the system allows on one path

// The refusal of a link below the pages folder whose text leads out of it,
// naming the link as the refusal of a linked pages folder names that.
std::string link_out_refusal(const std::string& link) {
  return fmt::format("路径越界：「{}」是链接，指向「{}」外面", link, lib::kScreensFolder);
}

// What stands at `rel` below the folder held open as `pages`, reached from
// that descriptor one piece at a time without following a link by name: a
// link on the way is read and its text followed from the held folders, and
// only while it stays inside `pages` (a relative text that climbs out, or an
// absolute one naming a place elsewhere, is refused naming the link). Every
// byte served therefore comes from below the held folder, whatever is
// renamed or swapped meanwhile. The result is opened O_PATH (never for
// reading, so a pipe or device is never opened): its descriptor, or -1 with
// the 404 text.
int resolve_below(int pages, std::string_view rel, bool want_folder, std::string& error) {
  std::vector<int> held;           // folders entered below `pages`, innermost last
  std::vector<std::string> names;  // their names, as a refusal shows the way
  auto close_held = [&held, &names] {
    for (int fd : held) ::close(fd);
    held.clear();
    names.clear();
  };
  auto fail = [&](std::string e) {
    close_held();
    error = std::move(e);
    return -1;
  };
  std::deque<Piece> todo;
  push_pieces(rel, todo, false);
  int links = 0;
  while (!todo.empty()) {
    const Piece piece = std::move(todo.front());
    todo.pop_front();
    const std::string& name = piece.name;
    if (name == ".") continue;
    if (name == "..") {
      // Above the pages folder: only a link's text can lead there.
      if (held.empty()) return fail(piece.link ? link_out_refusal(*piece.link) : std::string(kBadPath));
      ::close(held.back());
      held.pop_back();
      names.pop_back();
      continue;
    }
    const int at = ::openat(held.empty() ? pages : held.back(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) return fail(std::string(kNoFile));
    struct stat st {};
    if (::fstat(at, &st) != 0) {
      ::close(at);
      return fail(std::string(kNoFile));
    }
    if (S_ISLNK(st.st_mode)) {
      char text[PATH_MAX + 1];
      const ssize_t n = ::readlinkat(at, "", text, PATH_MAX);
      ::close(at);
      if (n <= 0 || ++links > kMaxLinks) return fail(std::string(kNoFile));  // unreadable, or a loop
      std::string shown = lib::kScreensFolder;
      for (const auto& folder : names) shown += "/" + folder;
      const auto link = std::make_shared<const std::string>(text::to_valid_utf8_lossy(shown + "/" + name));
      const std::string_view target(text, static_cast<std::size_t>(n));
      if (target.front() == '/') {
        // An absolute text counts only when it names a place in the pages
        // folder (as the system names that folder now); it is then followed
        // from the held folder, never by the name.
        const fs::path real = fsx::opened_path(pages);
        const fs::path named = fs::path(std::string(target)).lexically_normal();
        const fs::path below = named.lexically_relative(real);
        if (real.empty() || below.empty() || *below.begin() == "..") return fail(link_out_refusal(*link));
        close_held();
        push_pieces(below.generic_string(), todo, true, link);
      } else {
        push_pieces(target, todo, true, link);
      }
      continue;
    }
    if (S_ISDIR(st.st_mode) && !todo.empty()) {
      held.push_back(at);
      names.push_back(name);
      continue;
    }
    const bool wanted = want_folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!todo.empty() || !wanted) {
      ::close(at);
      return fail(std::string(kNoFile));  // a file on the way, a folder, a pipe or a device
    }
    close_held();
    return at;
  }
  return fail(want_folder ? std::string() : std::string(kNoFile));  // the pages folder itself
}

// A page file opened for serving, or the text of the 404.
struct OpenedPage {
  std::string error;
  ScreenFile file;
  fs::path real;  // where the file lies
};

// Opens `rel` (plain names joined with "/") below the pages folder held open
// as `pages` (resolve_below) for reading.
OpenedPage open_page(int pages, const std::string& rel) {
  OpenedPage out;
  const int at = resolve_below(pages, rel, false, out.error);
  if (at < 0) return out;
  out.real = fsx::opened_path(at);
  // The very file looked at, opened for reading through its descriptor.
  const int fd = ::open(("/proc/self/fd/" + std::to_string(at)).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat was {};
  struct stat now {};
  const bool same = fd >= 0 && ::fstat(at, &was) == 0 && ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) &&
                    now.st_ino == was.st_ino && now.st_dev == was.st_dev;
  ::close(at);
  if (!same) {
    if (fd >= 0) ::close(fd);
    out.error = std::string(kReadFailed);
    return out;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out.file = ScreenFile(fd, static_cast<std::uint64_t>(now.st_size));
  return out;
}

}  // namespace

ScreenFile::ScreenFile(ScreenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

ScreenFile& ScreenFile::operator=(ScreenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ScreenFile::~ScreenFile() {
  if (fd_ >= 0) ::close(fd_);
}

int ScreenFile::release() { return std::exchange(fd_, -1); }

ScreenResponse serve_screen_request(std::string_view address, const std::optional<fs::path>& root) {
  if (!root) return error_response(kNoProject);

  std::string path = text::to_valid_utf8_lossy(percent_decode_bytes(request_path(address)));
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return error_response(kNoPath);

  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view piece = rest.substr(start, end - start);
    // A NUL or a backslash cannot be part of a file name we serve.
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos ||
        piece.find('\\') != std::string_view::npos)
      return error_response(kBadPath);
    start = end + 1;
  }

  PagesFolder pages;
  open_pages(*root, pages);
  if (pages.fd < 0) return error_response(pages.error);
  OpenedPage page = open_page(pages.fd, std::string(rest));
  if (!page.file) return error_response(page.error);

  std::cerr << "[screen] 200 " << path_text(page.real) << " (" << page.file.size() << " B)" << std::endl;
  ScreenResponse resp;
  resp.status = 200;
  resp.headers = {{"Content-Type", std::string(screen_mime_type(path_text(page.real)))},
                  {"Cache-Control", "no-store"},
                  {"Access-Control-Allow-Origin", "*"}};
  resp.file = std::move(page.file);
  return resp;
}

std::optional<std::vector<std::string>> screen_page_folders(const fs::path& root) {
  PagesFolder pages;
  open_pages(root, pages);
  if (pages.fd < 0) return std::nullopt;
  const int listing = ::openat(pages.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::nullopt;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return std::nullopt;
  }
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // A folder, or a link to a folder inside 屏幕 (as the scheme follows it).
    std::string error;
    const int at = resolve_below(pages.fd, name, true, error);
    if (at < 0) continue;
    ::close(at);
    out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool screen_page_servable(const fs::path& root, std::string_view folder) {
  if (!fsx::is_plain_name(folder)) return false;
  PagesFolder pages;
  open_pages(root, pages);
  if (pages.fd < 0) return false;
  return static_cast<bool>(open_page(pages.fd, std::string(folder) + "/index.html").file);
}

ScreenResponse serve_screen_request(std::string_view address) { return serve_screen_request(address, screen_root()); }

std::string screen_page_address(std::string_view folder_name) {
  return std::string(kScreenOrigin) + "/" + percent_encode(folder_name) + "/index.html";
}

}  // namespace tavik::playback
