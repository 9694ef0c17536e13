#pragma once
// Small helpers shared by the fuzz targets: the input as text, and one scratch
// folder per fuzzing process (removed when the process exits).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace tavik::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Repeat marks, so that size, depth and count limits are one mutation away
// from a small input: "\x01" N "\x02" fragment "\x03" (N decimal, at most
// nine digits) becomes the fragment N times, for example
// "\x01" "200" "\x02" "[" "\x03" for 200 opening brackets. Marks do not nest;
// a mark that is not complete stays as it is. The result stops growing at
// `max` bytes (a repeat is cut there).
inline std::string expand_repeats(std::string_view in, std::size_t max = std::size_t{16} << 20) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size() && out.size() < max) {
    const std::size_t mark = in.find('\x01', i);
    const std::size_t plain_end = mark == std::string_view::npos ? in.size() : mark;
    out.append(in.substr(i, std::min(plain_end - i, max - out.size())));
    if (mark == std::string_view::npos) break;
    std::size_t p = mark + 1;
    std::uint64_t n = 0;
    while (p < in.size() && p - mark <= 9 && in[p] >= '0' && in[p] <= '9') n = n * 10 + std::uint64_t(in[p++] - '0');
    const std::size_t end = p < in.size() && in[p] == '\x02' && p > mark + 1 ? in.find('\x03', p + 1) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out += '\x01';
      i = mark + 1;
      continue;
    }
    const std::string_view fragment = in.substr(p + 1, end - p - 1);
    // The copies are made by doubling what is already repeated, so that
    // megabytes of a one-byte fragment take a few copies, not millions.
    const std::size_t total = static_cast<std::size_t>(std::min<std::uint64_t>(n * fragment.size(), max - out.size()));
    const std::size_t start = out.size();
    out.reserve(start + total);
    out.append(fragment.substr(0, std::min(fragment.size(), total)));
    while (out.size() - start < total) {
      const std::size_t done = out.size() - start;
      out.append(out, start, std::min(done, total - done));
    }
    i = end + 1;
  }
  if (out.size() > max) out.resize(max);
  return out;
}

// The input of a target that reads JSON (or files of it): the bytes with
// their repeat marks expanded, valid until the next call on this thread.
inline std::string_view json_input(const std::uint8_t* data, std::size_t size) {
  thread_local std::string buffer;
  buffer = expand_repeats(text_of(data, size));
  return buffer;
}

// The folder is held by a never-destroyed object, so the exit handler that
// removes it still finds its path after the static destructors have run.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path* const dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavik-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    auto* p = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return p;
  }();
  return *dir;
}

// Writes `bytes` to `path` (created or truncated).
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// Splits the input at NUL bytes into at most `n` parts (the last takes the
// rest); missing parts are empty.
inline std::vector<std::string_view> parts_of(std::string_view in, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.push_back(in);
  out.resize(n);
  return out;
}

// Whether `fd` becomes readable (or closed) within `ms` milliseconds;
// signals (the fuzzer's own timer) do not cut the wait short.
inline bool readable(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0) return false;
  }
}

// Waits (at most about ten seconds) until `idle()` holds, then a moment
// longer: a server thread that has just answered must be done with its
// memory before the leak check of this input looks.
template <class F>
void settle(F&& idle) {
  for (int i = 0; i < 10000 && !idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace tavik::fuzz
