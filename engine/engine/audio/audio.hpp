#pragma once
// Sound playback of the player: the media embedded in the content, decoded
// into float samples (a small cache of decoded sounds), step sounds (at most
// eight at once) and the background sound of a level, mixed onto the default
// audio output. Without an output device the engine stays silent.
//
// The engine belongs to the frame thread. Decoding never runs inside a frame:
// sounds are decoded when play starts (`predecode`) and ahead of use by a
// background decoder (`preload`, and the cues about to start in
// `update_background`); a sound asked for before its decoding is done is
// skipped for that once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::artifact {
struct ArtifactResource;
struct ArtifactLevel;
}  // namespace tavik::artifact

namespace tavik::audio {

// Decoded samples of one sound, shared read-only.
struct PcmData {
  std::vector<float> samples;  // interleaved
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// One playback of a PcmData.
class PcmSource {
public:
  explicit PcmSource(std::shared_ptr<const PcmData> data) : data_(std::move(data)) {}
  // A playback that begins `skip` samples into the data (all of them when
  // that is more than the data hold).
  PcmSource(std::shared_ptr<const PcmData> data, std::size_t skip);
  // The next sample, or none at the end of the sound.
  std::optional<float> next_sample();
  std::uint16_t channels() const;       // at least 1
  std::uint32_t sample_rate() const;    // at least 1
  std::uint64_t total_duration_ms() const;
  // Not supported: always throws Error naming "engine::audio::PcmSource".
  void try_seek(std::uint64_t position_ms);
  const std::shared_ptr<const PcmData>& data() const { return data_; }
  std::size_t index() const { return index_; }

private:
  std::shared_ptr<const PcmData> data_;
  std::size_t index_ = 0;
};

// Limits of what is taken in and kept.
constexpr std::size_t kCacheCapacity = 6;                       // decoded sounds kept
constexpr std::size_t kMaxStepSounds = 8;                       // step sounds at once
constexpr std::size_t kMaxEncodedBytes = 64u << 20;             // one embedded file
constexpr std::size_t kMaxDecodedBytes = 256u << 20;            // one decoded sound
constexpr std::size_t kCacheBudgetBytes = 512u << 20;           // all decoded sounds

// Decodes a WAV, FLAC, Ogg Vorbis or MP3 file held in memory into float
// samples. None when the data are not recognised, cannot be decoded, give no
// samples, or would decode to more than kMaxDecodedBytes; `why` then says so.
// `too_large` tells the last case apart.
std::shared_ptr<const PcmData> decode(std::string_view file_bytes, std::string* why = nullptr,
                                      bool* too_large = nullptr);

// Milliseconds of samples: samples / channels * 1000 / rate (channels and
// rate taken as at least 1).
std::uint64_t duration_ms(const PcmData& pcm);

class AudioEngine {
public:
  struct Impl;
  explicit AudioEngine(std::unique_ptr<Impl> impl);
  ~AudioEngine();
  AudioEngine(AudioEngine&&) noexcept;
  AudioEngine& operator=(AudioEngine&&) noexcept;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

private:
  std::unique_ptr<Impl> impl_;
};

// Opens the default output; without one the engine is disabled (silent) and
// "[audio] 未找到音频输出设备，静音运行：{}" goes to standard error.
AudioEngine open();
// Whether the engine has an output.
bool enabled(const AudioEngine& e);

// Takes the embedded media in (base64 decoded, kept encoded); ids already
// known are skipped; bad base64 and oversized files are skipped with a line.
void load_sounds(AudioEngine& e, const std::vector<artifact::ArtifactResource>& resources);
// Decodes every resource once at the start of play (before the first frame);
// only when the engine is enabled.
void predecode(AudioEngine& e, const std::vector<artifact::ArtifactResource>& resources);
// Decode-ahead: has the background decoder decode these sounds now, so that
// they are ready when a later frame plays them. Returns at once.
void preload(AudioEngine& e, const std::vector<std::string>& ids);
// Waits until the background decoder has nothing left to do (for the start of
// play and for tests), then takes its results in.
void wait_decoded(AudioEngine& e);

bool contains(const AudioEngine& e, std::string_view id);
// The decoded sound. A sound that is known but not decoded yet is handed to
// the background decoder and none is returned this time.
std::shared_ptr<const PcmData> get(AudioEngine& e, const std::string& id);

void play_sfx(AudioEngine& e, const std::string& id, float gain);
// Starts or stops the background sound for level frame `level_frame`.
void update_background(AudioEngine& e, const artifact::ArtifactLevel& level, std::uint64_t level_frame,
                       std::uint32_t fps);
void stop_background(AudioEngine& e);
void stop_all(AudioEngine& e);

// Step sounds in the queue (finished ones count until the next step sound).
std::size_t step_sound_count(const AudioEngine& e);
// Resource ids of the queued step sounds, oldest first.
std::vector<std::string> step_sound_ids(const AudioEngine& e);
// Resource id of the background sound, empty when none plays.
std::string background_id(const AudioEngine& e);
// Decoded sound ids, least recently used first.
std::vector<std::string> decoded_ids(const AudioEngine& e);

}  // namespace tavik::audio
