#pragma once
// The front end's files, built into the program: each path ("/index.html",
// "/assets/…") maps to its bytes compressed with Brotli; an entry is
// decompressed on every request.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavik::shell {

struct PackedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

// The table compiled into the program (generated at build time).
std::span<const PackedFile> packed_files();

struct ServedFile {
  std::string bytes;
  std::string mime;
};

// The file for a request path (query and fragment ignored; "/" is
// "/index.html"), decompressed; nothing when absent or damaged.
std::optional<ServedFile> serve_file(std::span<const PackedFile> table, std::string_view path);
std::optional<ServedFile> serve_file(std::string_view path);

// The content type for a file name.
std::string mime_type(std::string_view path);

// Brotli decompression; nothing on damaged input or when the result would
// exceed `limit` bytes.
std::optional<std::string> brotli_decode(std::string_view packed,
                                         std::size_t limit = std::size_t(256) << 20);

}  // namespace tavik::shell
