#include "editor/mcp/screenshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "common/error.hpp"
#include "common/dir.hpp"
#include "common/fs.hpp"
#include "editor/stage/files.hpp"

// Last: the X11 headers define short macro names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavik::stage_mcp {

namespace fs = std::filesystem;

namespace {

void put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

int mask_shift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

bool within(const fs::path& root, const fs::path& inner) {
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty() && std::next(r) == root.end()) break;
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

bool inside_some_root(const fs::path& p, const std::vector<fs::path>& roots) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    std::error_code rec;
    const fs::path r = fs::weakly_canonical(root, rec);
    if (!rec && within(r, resolved)) return true;
  }
  return false;
}

}  // namespace

std::string encode_bmp(const Capture& shot) {
  const std::uint32_t pixel_bytes = static_cast<std::uint32_t>(shot.pixels.size());
  std::string out(54, '\0');
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, 54 + pixel_bytes);
  put32(out, 10, 54);
  put32(out, 14, 40);
  put32(out, 18, static_cast<std::uint32_t>(shot.width));
  put32(out, 22, static_cast<std::uint32_t>(-shot.height));
  put16(out, 26, 1);
  put16(out, 28, 32);
  put32(out, 34, pixel_bytes);
  put32(out, 38, 2835);
  put32(out, 42, 2835);
  out += shot.pixels;
  return out;
}

Capture capture_screen_area(const std::string& display_name, int x, int y, int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  // Our own connection: the capture runs on a server thread, apart from the
  // toolkit's connection.
  std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str()),
                                                  XCloseDisplay);
  if (!dpy) throw Error("GetDC 失败");
  const int screen = DefaultScreen(dpy.get());
  const Window root = RootWindow(dpy.get(), screen);
  const int sw = DisplayWidth(dpy.get(), screen), sh = DisplayHeight(dpy.get(), screen);

  Capture shot;
  shot.width = width;
  shot.height = height;
  shot.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, '\0');
  // Only the part on the screen is read (X refuses areas outside the root
  // window); the rest stays black.
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min<long>(static_cast<long>(x) + width, sw), y1 = std::min<long>(static_cast<long>(y) + height, sh);
  if (x1 <= x0 || y1 <= y0) return shot;
  XImage* img = XGetImage(dpy.get(), root, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                          AllPlanes, ZPixmap);
  if (!img) throw Error("抓屏失败（BitBlt/GetDIBits）");
  const int rs = mask_shift(img->red_mask), gs = mask_shift(img->green_mask), bs = mask_shift(img->blue_mask);
  auto scale = [](unsigned long v, unsigned long mask, int shift) -> unsigned char {
    unsigned long m = mask >> shift;
    if (m == 0) return 0;
    return static_cast<unsigned char>(((v >> shift) & m) * 255 / m);
  };
  for (int row = y0; row < y1; ++row) {
    char* dst = shot.pixels.data() + (static_cast<std::size_t>(row - y) * width + (x0 - x)) * 4;
    for (int col = x0; col < x1; ++col, dst += 4) {
      const unsigned long px = XGetPixel(img, col - x0, row - y0);
      dst[0] = static_cast<char>(scale(px, img->blue_mask, bs));
      dst[1] = static_cast<char>(scale(px, img->green_mask, gs));
      dst[2] = static_cast<char>(scale(px, img->red_mask, rs));
      dst[3] = static_cast<char>(img->bits_per_pixel == 32 ? (px >> 24) & 0xff : 0);
    }
  }
  XDestroyImage(img);
  return shot;
}

void check_screenshot_target(const fs::path& target, const std::vector<fs::path>& roots) {
  if (!inside_some_root(target.lexically_normal(), roots))
    throw Error(fmt::format("截图只能写到系统临时目录或工程的 .qvx 目录里：{}", stage_project::display_path(target)));
}

void write_screenshot(const fs::path& target, const Capture& shot, const std::vector<fs::path>& roots) {
  const fs::path t = target.lexically_normal();
  check_screenshot_target(t, roots);
  // The root the target is written under as it is spelled (the deepest one:
  // a project's .qvx before a temporary folder holding that project). Its
  // folders, the root itself among them, are made and entered by descriptor
  // from the folder holding the root, so a link there (also one swapped in
  // after the check) refuses the write, naming it.
  std::optional<fs::path> base;
  for (const auto& root : roots) {
    const fs::path r = root.lexically_normal();
    if (r.has_parent_path() && within(r, t) && t != r && (!base || within(*base, r))) base = r;
  }
  if (!base)
    throw Error(fmt::format("截图只能写到系统临时目录或工程的 .qvx 目录里：{}", stage_project::display_path(target)));
  try {
    const fsx::Dir folder = fsx::open_dir_within(base->parent_path(), t.parent_path(), true);
    fsx::write_at(folder, t.filename().string(), encode_bmp(shot));
  } catch (const std::exception& e) {
    throw Error(fmt::format("写截图失败：{}", e.what()));
  }
}

}  // namespace tavik::stage_mcp
