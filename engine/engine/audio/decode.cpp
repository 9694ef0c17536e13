// Decoding embedded media with libsndfile, read from memory.
#include <sndfile.h>

#include <algorithm>
#include <cstring>

#include "common/error.hpp"
#include "engine/engine/audio/audio.hpp"

namespace tavik::audio {
namespace {

// Read cursor over bytes it does not own, passed to libsndfile as the user pointer of the
// callbacks below. The bytes must outlive the open SNDFILE, and pos stays within 0 and size.
struct MemFile {
  const char* data;
  sf_count_t size;
  sf_count_t pos;
};

sf_count_t mem_len(void* user) { return static_cast<MemFile*>(user)->size; }

// Clamps instead of failing: with size 100, SEEK_END plus 10 lands on 100, and the next mem_read
// returns 0, which means end of data.
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemFile*>(user);
  sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
  sf_count_t to = base + offset;
  if (to < 0) to = 0;
  if (to > m->size) to = m->size;
  m->pos = to;
  return m->pos;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemFile*>(user);
  sf_count_t n = std::min(count, m->size - m->pos);
  if (n <= 0) return 0;
  std::memcpy(ptr, m->data + m->pos, static_cast<std::size_t>(n));
  m->pos += n;
  return n;
}

sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t mem_tell(void* user) { return static_cast<MemFile*>(user)->pos; }

}  // namespace

// Divides down to whole frames first, and fractions of a millisecond are dropped: 4410 samples in
// 2 channels at 22050 Hz are 2205 frames, so 100 ms.
std::uint64_t duration_ms(const PcmData& pcm) {
  std::uint64_t ch = std::max<std::uint64_t>(pcm.channels, 1);
  std::uint64_t rate = std::max<std::uint64_t>(pcm.sample_rate, 1);
  return pcm.samples.size() / ch * 1000 / rate;
}

std::shared_ptr<const PcmData> decode(std::string_view file_bytes, std::string* why, bool* too_large) {
  if (too_large) *too_large = false;
  auto fail = [&](std::string text) -> std::shared_ptr<const PcmData> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  if (file_bytes.empty()) return fail("空数据");
  MemFile mem{file_bytes.data(), static_cast<sf_count_t>(file_bytes.size()), 0};
  SF_VIRTUAL_IO io{mem_len, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &mem);
  if (!f) return fail(sf_strerror(nullptr));
  // Closes the handle on every return below. Being declared after mem and io, it runs while both
  // still exist.
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{f};
  // The upper bound keeps the channel count within the 16 bits PcmData stores.
  if (info.channels <= 0 || info.channels > 0xFFFF || info.samplerate <= 0) return fail("无效的声道数或采样率");

  auto pcm = std::make_shared<PcmData>();
  pcm->sample_rate = static_cast<std::uint32_t>(info.samplerate);
  pcm->channels = static_cast<std::uint16_t>(info.channels);
  const std::size_t ch = static_cast<std::size_t>(info.channels);
  const std::size_t max_samples = kMaxDecodedBytes / sizeof(float);
  // The announced frame count only saves reallocations; the loop below counts what is really
  // decoded.
  if (info.frames > 0 && static_cast<std::uint64_t>(info.frames) * ch <= max_samples)
    pcm->samples.reserve(static_cast<std::size_t>(info.frames) * ch);
  constexpr sf_count_t kChunkFrames = 4096;
  std::vector<float> chunk(static_cast<std::size_t>(kChunkFrames) * ch);
  while (true) {
    sf_count_t got = sf_readf_float(f, chunk.data(), kChunkFrames);
    if (got <= 0) break;
    std::size_t n = static_cast<std::size_t>(got) * ch;
    // Tested before appending, so samples never holds more than 256 MiB / 4 = 67108864 floats.
    if (pcm->samples.size() + n > max_samples) {
      if (too_large) *too_large = true;
      return fail("解码后超过 " + std::to_string(kMaxDecodedBytes >> 20) + " MiB 上限");
    }
    pcm->samples.insert(pcm->samples.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // The loop ends alike at the end of the data and on a read error; this tells them apart, and an
  // error discards the samples already decoded.
  if (sf_error(f) != SF_ERR_NO_ERROR) return fail(sf_strerror(f));
  if (pcm->samples.empty()) return fail("没有采样");
  return pcm;
}

// skip counts single samples, not frames, so a stereo sound needs an even value to keep its
// channels in place.
PcmSource::PcmSource(std::shared_ptr<const PcmData> data, std::size_t skip) : data_(std::move(data)) {
  index_ = data_ ? std::min(skip, data_->samples.size()) : 0;
}

std::optional<float> PcmSource::next_sample() {
  if (!data_ || index_ >= data_->samples.size()) return std::nullopt;
  return data_->samples[index_++];
}

std::uint16_t PcmSource::channels() const { return data_ && data_->channels ? data_->channels : 1; }
std::uint32_t PcmSource::sample_rate() const { return data_ && data_->sample_rate ? data_->sample_rate : 1; }
std::uint64_t PcmSource::total_duration_ms() const { return data_ ? duration_ms(*data_) : 0; }

void PcmSource::try_seek(std::uint64_t) { throw Error("不支持定位：engine::audio::PcmSource"); }

}  // namespace tavik::audio
