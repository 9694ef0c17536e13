#include "editor/playback/scheme.hpp"

#include <array>
#include <limits>
#include <optional>
#include <unistd.h>
#include <iostream>
#include <system_error>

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

ScreenResponse serve_screen_request(std::string_view address, const std::optional<fs::path>& root) {
  if (!root) return error_response(kNoProject);
  const fs::path served = *root / lib::kScreensFolder;

  std::string path = text::to_valid_utf8_lossy(percent_decode_bytes(request_path(address)));
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return error_response(kNoPath);

  fs::path file = served;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view piece = rest.substr(start, end - start);
    // A NUL or a backslash cannot be part of a file name we serve.
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos ||
        piece.find('\\') != std::string_view::npos)
      return error_response(kBadPath);
    file /= std::string(piece);
    start = end + 1;
  }

  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return error_response(kNoFile);
  const fs::path canon_file = fs::canonical(file, ec);
  if (ec) return error_response(kBadPath);
  const fs::path canon_root = fs::canonical(served, ec);
  if (ec) return error_response(kBadPath);
  auto r = canon_root.begin();
  auto f = canon_file.begin();
  for (; r != canon_root.end(); ++r, ++f)
    if (f == canon_file.end() || *f != *r) return error_response(kBadPath);
  if (f == canon_file.end()) return error_response(kBadPath);  // the folder itself

  // Opened once and checked on that descriptor to lie in the served folder:
  // a link swapped in after the check above cannot serve an outside file.
  std::optional<std::string> bytes;
  if (const int fd = fsx::open_regular_within(canon_root, canon_file); fd >= 0) {
    std::string read;
    const fsx::BoundedRead r = fsx::read_open_at_most(fd, std::numeric_limits<std::size_t>::max(), read);
    ::close(fd);
    if (r.err == 0 && !r.too_big) bytes = std::move(read);
  }
  if (!bytes) return error_response(kReadFailed);
  std::cerr << "[screen] 200 " << path_text(canon_file) << " (" << bytes->size() << " B)" << std::endl;
  ScreenResponse resp;
  resp.status = 200;
  resp.headers = {{"Content-Type", std::string(screen_mime_type(path_text(canon_file)))},
                  {"Cache-Control", "no-store"},
                  {"Access-Control-Allow-Origin", "*"}};
  resp.body = std::move(*bytes);
  return resp;
}

ScreenResponse serve_screen_request(std::string_view address) { return serve_screen_request(address, screen_root()); }

std::string screen_page_address(std::string_view folder_name) {
  return std::string(kScreenOrigin) + "/" + percent_encode(folder_name) + "/index.html";
}

}  // namespace tavik::playback
