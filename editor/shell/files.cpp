/*
 * Answers a request path from a table of Brotli-compressed files. serve_file cuts off the query
 * and fragment, finds the entry by exact path, decompresses it and pairs the bytes with a content
 * type chosen by extension. No state is kept between calls, and a failed lookup and a failed
 * decompression give the same empty result.
 */
#include "editor/shell/files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace tavik::shell {

std::optional<std::string> brotli_decode(std::string_view packed, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  std::string out;
  const auto* in = reinterpret_cast<const std::uint8_t*>(packed.data());
  std::size_t avail_in = packed.size();
  for (;;) {
    std::uint8_t buf[16384];
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &in, &avail_out, &next_out,
                                           nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    // Checked after each chunk, so out passes the limit by at most one 16384-byte buffer before
    // decoding stops; exactly limit bytes are still accepted.
    if (out.size() > limit) return std::nullopt;
    // Input left over after the end of the stream counts as damage, even though the stream itself
    // decoded.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional(out) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or input ended early
  }
}

std::string mime_type(std::string_view path) {
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr Row rows[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".wasm", "application/wasm"}, {".txt", "text/plain; charset=utf-8"},
  };
  // The match is case-sensitive. Each extension starts with its dot, so ".mjs" does not end with
  // ".js" and the order of rows does not matter.
  for (const auto& r : rows)
    if (path.ends_with(r.ext)) return std::string(r.mime);
  return "application/octet-stream";
}

std::optional<ServedFile> serve_file(std::span<const PackedFile> table, std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  // Runs after the cut, so "/?x=1" also becomes the entry page.
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const PackedFile& f) { return path == f.path; });
  if (it == table.end()) return std::nullopt;
  auto bytes = brotli_decode({reinterpret_cast<const char*>(it->data), it->size});
  if (!bytes) return std::nullopt;
  return ServedFile{std::move(*bytes), mime_type(path)};
}

std::optional<ServedFile> serve_file(std::string_view path) {
  return serve_file(packed_files(), path);
}

}  // namespace tavik::shell
