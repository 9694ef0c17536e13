// The shell's image operations: images from pixels, encoded bytes or a file,
// measured before they are decoded and refused when too large or incomplete.
#include "editor/shell/ops_internal.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"

namespace tavik::shell::ops_detail {

namespace {

constexpr std::size_t kMaxImageBytes = std::size_t(64) << 20;  // an encoded image

std::string too_big(std::int64_t width, std::int64_t height) {
  return "图片太大：" + std::to_string(width) + "×" + std::to_string(height) + " 像素，最多 " +
         std::to_string(kImagePixelsMax) + " 像素、每边最多 " + std::to_string(kImageSideMax) + " 像素";
}

bool size_allowed(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kImageSideMax && height <= kImageSideMax &&
         width * height <= kImagePixelsMax;
}

Image image_of(GdkPixbuf* pb) {
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  Image img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.reserve(static_cast<std::size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y)
    img.rgba.append(reinterpret_cast<const char*>(px + static_cast<std::ptrdiff_t>(y) * stride),
                    static_cast<std::size_t>(img.width) * 4);
  g_object_unref(rgba);
  return img;
}

// What the loader has told of an image while it decodes.
struct Decoding {
  std::int64_t width = 0, height = 0;
  bool refused = false;          // too large: stopped at its size
  std::vector<bool> rows;        // the rows it reported decoded
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* d = static_cast<Decoding*>(data);
  d->width = width;
  d->height = height;
  if (!size_allowed(width, height)) {
    d->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);  // the decoder stops before it allocates
    return;
  }
  d->rows.assign(static_cast<std::size_t>(height), false);
}

void on_area_updated(GdkPixbufLoader*, int, int y, int, int h, gpointer data) {
  auto* d = static_cast<Decoding*>(data);
  const auto n = static_cast<std::int64_t>(d->rows.size());
  for (std::int64_t r = std::max<std::int64_t>(y, 0); r < std::min<std::int64_t>(std::int64_t(y) + h, n); ++r)
    d->rows[static_cast<std::size_t>(r)] = true;
}

// Decodes an image: its size is read first and a too large one refused
// before any pixel is decoded; an image whose data ends before its last row
// is refused.
Image decode(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  Decoding d;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &d);
  g_signal_connect(loader, "area-updated", G_CALLBACK(on_area_updated), &d);
  GError* err = nullptr;
  bool ok = true;
  constexpr std::size_t kChunk = 64 << 10;
  for (std::size_t at = 0; ok && !d.refused && at < bytes.size(); at += kChunk) {
    const auto n = std::min(kChunk, bytes.size() - at);
    ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &err);
  }
  // A failed write has closed the loader already.
  if (ok) ok = gdk_pixbuf_loader_close(loader, d.refused ? nullptr : &err);
  std::string why = err ? err->message : "不是能识别的图片";
  if (err) g_error_free(err);
  GdkPixbuf* pb = ok && !d.refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  const bool whole = !d.rows.empty() && std::all_of(d.rows.begin(), d.rows.end(), [](bool r) { return r; });
  std::optional<Image> img;
  if (pb && whole && size_allowed(gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb))) img = image_of(pb);
  g_signal_handlers_disconnect_by_data(loader, &d);
  g_object_unref(loader);
  if (d.refused) throw Error(too_big(d.width, d.height));
  if (!pb) throw Error("图片读不出来：" + why);
  if (!whole) throw Error("图片读不出来：图片的数据不完整");
  if (!img) throw Error(too_big(d.width, d.height));
  return std::move(*img);
}

}  // namespace

void image_op(Ctx& c, std::string_view name) {
  if (name == "new") {
    const double w = c.a.number("width"), h = c.a.number("height");
    if (w < 1 || h < 1 || w > kImageSideMax || h > kImageSideMax || w != static_cast<int>(w) ||
        h != static_cast<int>(h))
      c.a.bad("width", "expected a size from 1 to 16384");
    if (!size_allowed(static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)))
      throw Error(too_big(static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)));
    Image img{static_cast<int>(w), static_cast<int>(h),
              c.a.bytes("rgba", static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)};
    if (img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
      c.a.bad("rgba", "expected width × height × 4 bytes");
    return c.ok(keep(std::move(img)));
  }
  if (name == "from_bytes") return c.ok(keep(decode(c.a.bytes("bytes", kMaxImageBytes))));
  if (name == "from_path") {
    auto path = c.a.str("path");
    // A regular file of bounded size only (no FIFO or device to hang on),
    // its size looked at on the opened file before it is read.
    std::optional<std::string> bytes;
    std::uint64_t size = 0;
    try {
      bytes = fsx::read_file_at_most(path, kMaxImageBytes, size);
    } catch (const Error&) {
      throw Error("图片文件读不出来：" + path);
    }
    if (!bytes) throw Error("图片文件太大：" + path);
    return c.ok(keep(decode(*bytes)));
  }
  const auto& img = res<Image>(c.a.rid());
  if (name == "rgba") return c.bytes(img.rgba);
  if (name == "size") return c.ok({{"width", img.width}, {"height", img.height}});
}

}  // namespace tavik::shell::ops_detail
