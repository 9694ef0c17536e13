// Audio length of imported media, through libsndfile (WAV, FLAC, Ogg, MP3).
#include "engine/engine/project/resource.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tavik::resource {

namespace {

// Both limits serve saturating arithmetic: sums are done in 64 bits and pinned to the 32-bit
// maximum just before they are narrowed for return.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The overflow test divides instead of multiplying, so the test itself cannot wrap, and b is
// checked for zero before it is used as divisor.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > kU64Max / b) ? kU64Max : a * b; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Lets SndPtr close the handle on each return path; unique_ptr skips the deleter for a null
// handle, so a failed open needs no special case.
struct SndCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndPtr = std::unique_ptr<SNDFILE, SndCloser>;

// Stage 1: the length the container states.
std::optional<std::uint32_t> stated_length(const std::filesystem::path& path) {
  SF_INFO info{};
  SndPtr f(sf_open(path.c_str(), SFM_READ, &info));
  if (!f) return std::nullopt;
  // SF_COUNT_MAX is libsndfile's "length unknown".
  if (info.frames <= 0 || info.frames == SF_COUNT_MAX || info.samplerate <= 0) return std::nullopt;
  const auto frames = static_cast<std::uint64_t>(info.frames);
  const auto rate = static_cast<std::uint64_t>(info.samplerate);
  // Whole seconds and the remainder are converted separately, which keeps the product small for
  // long files. 66150 frames at 44100 Hz give 1 second and 22050 frames over, so 1000 + 500 = 1500
  // ms.
  const std::uint64_t ms = sat_add(sat_mul(frames / rate, 1000), (frames % rate) * 1000 / rate);
  // A stated length under one millisecond counts as unknown, which sends audio_duration_ms on to
  // decoding.
  if (ms == 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min(ms, kU32Max));
}

// Read-only view of the bytes for libsndfile's virtual I/O.
struct Memory {
  std::string_view bytes;
  sf_count_t pos = 0;
};

sf_count_t mem_length(void* user) { return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes.size()); }

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<Memory*>(user);
  const auto size = static_cast<sf_count_t>(m->bytes.size());
  // A whence other than SEEK_CUR and SEEK_END counts from the start.
  sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? size : 0;
  sf_count_t next = base + offset;
  // Landing exactly on the end is allowed. A refused seek leaves pos as it was, so pos stays
  // within 0..size, which mem_read relies on.
  if (next < 0 || next > size) return -1;
  m->pos = next;
  return next;
}

sf_count_t mem_read(void* dst, sf_count_t count, void* user) {
  auto* m = static_cast<Memory*>(user);
  const auto size = static_cast<sf_count_t>(m->bytes.size());
  // Clamped to what is left, so a read at the end returns 0 and copies nothing.
  const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - m->pos));
  if (n > 0) std::memcpy(dst, m->bytes.data() + m->pos, static_cast<std::size_t>(n));
  m->pos += n;
  return n;
}

sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t mem_tell(void* user) { return static_cast<Memory*>(user)->pos; }

// Stage 2: decode the whole stream held in memory and count its frames.
std::optional<std::uint32_t> decoded_length(std::string_view bytes) {
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  // Declared before the handle on purpose: locals are destroyed in reverse order, so the file is
  // closed while io and mem still exist.
  Memory mem{bytes, 0};
  SF_INFO info{};
  SndPtr f(sf_open_virtual(&io, SFM_READ, &info, &mem));
  if (!f || info.channels <= 0) return std::nullopt;
  // sf_readf_float counts frames, not samples, so the buffer holds 4096 frames times the channel
  // count; stereo needs 8192 floats.
  std::vector<float> buf(4096 * static_cast<std::size_t>(info.channels));
  std::uint64_t total = 0;
  for (;;) {
    const sf_count_t n = sf_readf_float(f.get(), buf.data(), 4096);
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  if (total == 0) return std::nullopt;
  // Keeps the divisor above zero whatever rate the header gives.
  const std::uint64_t rate = info.samplerate < 0 ? 44100 : info.samplerate == 0 ? 1 : static_cast<std::uint64_t>(info.samplerate);
  // Unlike stated_length, a stream shorter than one millisecond yields 0 here, not nullopt.
  const std::uint64_t ms = sat_mul(total, 1000) / rate;
  return static_cast<std::uint32_t>(std::min(ms, kU32Max));
}

}  // namespace

std::optional<std::uint32_t> audio_duration_ms(const std::filesystem::path& path, std::string_view bytes) {
  if (auto ms = stated_length(path)) return ms;
  return decoded_length(bytes);
}

}  // namespace tavik::resource
