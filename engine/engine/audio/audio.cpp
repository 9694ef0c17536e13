/*
 * Plays the sounds of an artifact: one background sound that follows the cues of a level, and a
 * bounded queue of overlapping step sounds. load_sounds keeps the encoded bytes; decoding happens
 * later, on the caller's thread in predecode or on the Decoder's own thread, and adopt moves
 * finished background work into a cache that drops the least recently used sounds. Only the
 * Decoder's queues have a lock, so an engine must be used by one thread at a time. Load sounds
 * before asking for them. Without an output device nothing is played, but loading and lookups
 * still work.
 */
#include "engine/engine/audio/audio.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <unordered_map>

#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "engine/engine/artifact/artifact.hpp"
#include "engine/engine/audio/output.hpp"

namespace tavik::audio {
namespace {

std::string gain_text(float g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(g));
  return buf;
}

// Comparisons with NaN are false, so the negated test sends NaN to 0 along with negative gains; a
// gain of 1.7 becomes 1.
float clamp_volume(float g) {
  if (!(g >= 0.0f)) return 0.0f;  // negative or NaN
  return std::min(g, 1.0f);
}

std::size_t pcm_bytes(const PcmData& p) { return p.samples.size() * sizeof(float); }

// Decodes sounds on a thread of its own so that frames never wait for it.
class Decoder {
public:
  // A null pcm means that decoding failed; too_large then tells an oversized sound from an
  // unreadable one.
  struct Result {
    std::string id;
    std::shared_ptr<const PcmData> pcm;
    bool too_large = false;
  };

  // The flag is set under the lock so that the worker cannot miss it between its check and its
  // wait. Queued jobs are dropped, but a decode that is already running is waited for.
  ~Decoder() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void submit(std::string id, std::shared_ptr<const std::string> bytes) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back({std::move(id), std::move(bytes)});
      // The thread starts with the first job, so an engine that decodes nothing in the background
      // has none. It blocks on the mutex until this scope ends.
      if (!thread_.joinable()) thread_ = sys::Thread("audio-decode", sys::kDefaultStack, [this] { run(); });
    }
    cv_.notify_all();
  }

  std::vector<Result> take() {
    std::lock_guard lk(mu_);
    return std::exchange(results_, {});
  }

  void wait_idle() {
    std::unique_lock lk(mu_);
    // busy_ covers the job that has left the queue but is still decoding. Its result is stored
    // before busy_ is cleared, under the same lock, so take sees every result after this returns.
    idle_cv_.wait(lk, [this] { return jobs_.empty() && !busy_; });
  }

private:
  struct Job {
    std::string id;
    std::shared_ptr<const std::string> bytes;
  };

  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      // Decoding runs without the lock, so submit and take do not wait for it.
      lk.unlock();
      Result r;
      r.id = job.id;
      r.pcm = decode(*job.bytes, nullptr, &r.too_large);
      lk.lock();
      results_.push_back(std::move(r));
      busy_ = false;
      if (jobs_.empty()) idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<Job> jobs_;
  std::vector<Result> results_;
  bool stop_ = false;
  bool busy_ = false;
  sys::Thread thread_;
};

}  // namespace

struct AudioEngine::Impl {
  // Null when no device could be opened. Declared first, so it is destroyed after the sinks made
  // from it.
  std::unique_ptr<detail::Output> output;

  // Cache.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> raw;
  std::unordered_map<std::string, std::shared_ptr<const PcmData>> decoded;
  // Ids in order of use, the least recent at the front. It holds the same ids as decoded, each
  // once; touch and store keep the two in step.
  std::deque<std::string> use_order;
  std::size_t decoded_bytes = 0;
  std::set<std::string> pending;  // handed to the decoder, result not taken in
  // Sounds whose decoding failed: not tried again for the rest of the run
  // (a broken file would cost a decode, and a leak inside the decoding
  // library, at every use).
  std::set<std::string> failed;

  // Background sound and its cue.
  std::unique_ptr<detail::Sink> background;
  std::string background_id;
  std::optional<std::size_t> active_cue;
  bool cue_waiting = false;  // active cue whose sound is still being decoded

  // Step sounds, oldest first.
  std::deque<std::pair<std::string, std::unique_ptr<detail::Sink>>> step_sounds;

  // Declared last: destroyed (and joined) first.
  Decoder decoder;

  bool enabled() const { return output != nullptr; }

  void touch(const std::string& id) {
    use_order.erase(std::remove(use_order.begin(), use_order.end(), id), use_order.end());
    use_order.push_back(id);
  }

  void store(const std::string& id, std::shared_ptr<const PcmData> pcm) {
    // An id can arrive twice, for example when predecode decodes a sound that is also pending, so
    // the old size is taken off before the new one is added.
    if (auto it = decoded.find(id); it != decoded.end()) decoded_bytes -= pcm_bytes(*it->second);
    decoded_bytes += pcm_bytes(*pcm);
    decoded[id] = std::move(pcm);
    touch(id);
    while (!use_order.empty()) {
      bool over_count = decoded.size() > kCacheCapacity;
      // The new sound is never dropped for its size alone, so one larger than the whole budget
      // stays as the only entry. With a budget of 100 and A 60, B 30 cached, adding C 50 makes
      // 140; A goes, and the remaining 80 fit.
      bool over_bytes = decoded_bytes > kCacheBudgetBytes && use_order.front() != id;
      if (!over_count && !over_bytes) break;
      std::string victim = use_order.front();
      use_order.pop_front();
      if (auto it = decoded.find(victim); it != decoded.end()) {
        // Only the cache lets go here: whoever still shares the samples keeps them alive.
        decoded_bytes -= pcm_bytes(*it->second);
        decoded.erase(it);
      }
    }
  }

  void report_decoded(const std::string& id, const PcmData& pcm) {
    log::out("[audio] 解码 " + id + "：" + std::to_string(pcm.sample_rate) + " Hz / " +
             std::to_string(pcm.channels) + " ch / " + std::to_string(duration_ms(pcm)) + " ms");
  }

  void report_failed(const std::string& id, bool too_large) {
    if (too_large)
      log::err("[audio] 素材 " + id + " 解码后超过 " + std::to_string(kMaxDecodedBytes >> 20) + " MiB 上限，跳过");
    else
      log::err("[audio] 素材 " + id + " 解码失败（格式不支持或文件损坏）");
  }

  // Takes the background decoder's finished work into the cache.
  void adopt() {
    for (auto& r : decoder.take()) {
      pending.erase(r.id);
      if (r.pcm) {
        report_decoded(r.id, *r.pcm);
        store(r.id, std::move(r.pcm));
      } else {
        failed.insert(r.id);
        report_failed(r.id, r.too_large);
      }
    }
  }

  // Hands a known, undecoded sound to the decoder; whether it is now on its way.
  bool request(const std::string& id) {
    // False covers a sound that is already decoded as well as one that failed or is unknown, so it
    // does not by itself mean an error.
    if (decoded.count(id) || failed.count(id)) return false;
    if (pending.count(id)) return true;
    auto it = raw.find(id);
    if (it == raw.end()) return false;
    pending.insert(id);
    decoder.submit(id, it->second);
    return true;
  }

  std::shared_ptr<const PcmData> lookup(const std::string& id, bool inline_decode) {
    // Finished background work is taken in first, so a sound that became ready since the last call
    // is found at once.
    adopt();
    if (auto it = decoded.find(id); it != decoded.end()) {
      touch(id);
      return it->second;
    }
    auto it = raw.find(id);
    if (it == raw.end() || failed.count(id)) return nullptr;
    // The caller gets null now and has to ask again later; the sound turns up in the cache once
    // the decoder is done.
    if (!inline_decode) {
      request(id);
      return nullptr;
    }
    bool too_large = false;
    auto pcm = decode(*it->second, nullptr, &too_large);
    if (!pcm) {
      failed.insert(id);
      report_failed(id, too_large);
      return nullptr;
    }
    report_decoded(id, *pcm);
    store(id, pcm);
    return pcm;
  }

  void stop_background() {
    if (background) {
      background->stop();
      log::out("[audio] BGM 停止");
      background.reset();
    }
    background_id.clear();
    // With the cue forgotten, the next update_background sees an active cue as new and starts it
    // again.
    active_cue.reset();
    cue_waiting = false;
  }

  // Starts the active cue's sound at the position of level frame k.
  void start_cue(const artifact::ArtifactSound& cue, std::uint64_t k, std::uint32_t fps) {
    cue_waiting = false;
    if (!enabled()) return;
    auto pcm = lookup(cue.resource_id, false);
    if (!pcm) {
      if (pending.count(cue.resource_id)) {
        cue_waiting = true;  // decoding; started (at the right position) once ready
        return;
      }
      // The cue stays active and is not waiting, so this is logged once and not on each following
      // frame.
      log::err("[audio] BGM 素材不可用（未内嵌或解码失败）：" + cue.resource_id);
      return;
    }
    // Avoids an unsigned wrap for a k before the start of the cue. With start 30, k 90, 30 fps and
    // an offset of 250 ms, 60 frames are 2000 ms and the position is 2250 ms.
    std::uint64_t frames_in = k >= cue.start_frame ? k - cue.start_frame : 0;
    std::uint64_t pos = fps == 0 ? 0 : frames_in * 1000 / fps;
    pos = std::min<std::uint64_t>(pos + cue.offset_ms, std::numeric_limits<std::uint32_t>::max());
    std::string err;
    auto sink = output->create_sink(err);
    if (!sink) return;
    sink->set_volume(clamp_volume(cue.gain));
    const std::uint64_t ch = std::max<std::uint16_t>(pcm->channels, 1);
    // Multiplying by the channels after the division keeps the skip on a whole set of channels;
    // otherwise left and right could swap. 2250 ms at 44100 Hz in stereo is 2 * 99225 = 198450
    // samples. The cap below keeps it within the data.
    std::uint64_t skip = ch * (pos * pcm->sample_rate / 1000);
    sink->append(PcmSource(pcm, static_cast<std::size_t>(std::min<std::uint64_t>(skip, pcm->samples.size()))));
    background = std::move(sink);
    background_id = cue.resource_id;
    log::out("[audio] BGM 起播 " + cue.resource_id + " @ " + std::to_string(pos) + "ms ×" + gain_text(cue.gain));
  }
};

AudioEngine::AudioEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioEngine::~AudioEngine() {
  if (impl_) {
    // Destroying Impl begins with joining the decoder, which may wait for a running decode, so the
    // sinks are released before that. impl_ is null in an engine that was moved from.
    impl_->background.reset();
    impl_->step_sounds.clear();
  }
}
AudioEngine::AudioEngine(AudioEngine&&) noexcept = default;
AudioEngine& AudioEngine::operator=(AudioEngine&&) noexcept = default;

AudioEngine open() {
  auto impl = std::make_unique<AudioEngine::Impl>();
  std::string err;
  impl->output = detail::Output::open(err);
  if (!impl->output)
    log::err("[audio] 未找到音频输出设备，静音运行：" + err);
  else
    log::out("[audio] 默认输出设备：" + impl->output->device_name());
  return AudioEngine(std::move(impl));
}

bool enabled(const AudioEngine& e) { return e.impl().enabled(); }

void load_sounds(AudioEngine& e, const std::vector<artifact::ArtifactResource>& resources) {
  auto& m = e.impl();
  std::size_t stored = 0;
  // Base64 turns each 3 bytes, rounded up, into 4 characters: a limit of 10 bytes would allow 16.
  // Checking the text length rejects an oversized sound before it is decoded.
  const std::size_t max_text = (kMaxEncodedBytes + 2) / 3 * 4;
  for (const auto& r : resources) {
    // The first sound loaded under an id wins, within one list and across calls.
    if (contains(e, r.id)) continue;
    if (r.data_b64.size() > max_text) {
      log::err("[audio] 素材 " + r.id + " 超过 " + std::to_string(kMaxEncodedBytes >> 20) + " MiB 上限，跳过");
      continue;
    }
    auto bytes = hash::base64_decode(r.data_b64);
    if (!bytes) {
      log::err("[audio] 素材 " + r.id + " base64 解析失败，跳过：无效的 base64 数据");
      continue;
    }
    m.raw[r.id] = std::make_shared<const std::string>(std::move(*bytes));
    ++stored;
  }
  log::out("[core] 音频：" + std::to_string(stored) + " 个素材已载入" +
           (m.enabled() ? "" : "（无音频输出设备，静音）"));
}

// Blocks until each sound has been tried. When there are more than the cache holds, early ones are
// dropped again, though they still count as ok.
void predecode(AudioEngine& e, const std::vector<artifact::ArtifactResource>& resources) {
  auto& m = e.impl();
  if (!m.enabled()) return;
  auto t0 = std::chrono::steady_clock::now();
  std::size_t ok = 0;
  for (const auto& r : resources)
    if (m.lookup(r.id, true)) ++ok;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  if (ok > 0)
    log::out("[core] 音频预解码 " + std::to_string(ok) + "/" + std::to_string(resources.size()) + " 个（" +
             std::to_string(ms) + " ms，只在起播时做一次）");
}

void preload(AudioEngine& e, const std::vector<std::string>& ids) {
  auto& m = e.impl();
  m.adopt();
  for (const auto& id : ids) m.request(id);
}

void wait_decoded(AudioEngine& e) {
  e.impl().decoder.wait_idle();
  // The worker only queues its results; this step puts them into the cache.
  e.impl().adopt();
}

// True from loading on, even for a sound whose decoding failed, so it does not promise that get
// returns samples.
bool contains(const AudioEngine& e, std::string_view id) {
  const auto& m = e.impl();
  std::string key(id);
  return m.raw.count(key) > 0 || m.decoded.count(key) > 0;
}

std::shared_ptr<const PcmData> get(AudioEngine& e, const std::string& id) { return e.impl().lookup(id, false); }

void play_sfx(AudioEngine& e, const std::string& id, float gain) {
  auto& m = e.impl();
  // Without an output device the start said once that play is silent.
  if (!m.enabled()) return;
  auto pcm = m.lookup(id, false);
  if (!pcm) {
    // The lookup above has just queued the sound if it could, so pending separates "not yet" from
    // "not at all". The sound is not played later by itself.
    if (m.pending.count(id))
      log::out("[audio] sfx 跳过：素材 " + id + " 还在后台解码（解码完即可播放）");
    else
      log::out("[audio] sfx 跳过：素材不可用（未内嵌或解码失败）" + id);
    return;
  }
  auto& q = m.step_sounds;
  // Finished sounds leave first, so they do not cost one that is still playing its place.
  q.erase(std::remove_if(q.begin(), q.end(), [](const auto& s) { return s.second->finished(); }), q.end());
  while (q.size() >= kMaxStepSounds) {
    q.front().second->stop();
    q.pop_front();
  }
  std::string err;
  auto sink = m.output->create_sink(err);
  if (!sink) {
    log::out("[audio] sfx 跳过：Sink 创建失败（输出设备被占用/切换？）" + err);
    return;
  }
  sink->set_volume(clamp_volume(gain));
  sink->append(PcmSource(pcm));
  q.emplace_back(id, std::move(sink));
  log::out("[audio] sfx 起播 " + id + " ×" + gain_text(gain) + "（在播 " + std::to_string(q.size()) + "）");
}

// Call this as k advances: a cue whose sound was still decoding is started by a later call, at the
// position that fits the new k.
void update_background(AudioEngine& e, const artifact::ArtifactLevel& level, std::uint64_t k, std::uint32_t fps) {
  auto& m = e.impl();
  const auto& cues = level.sounds;
  std::optional<std::size_t> active;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // Both ends count as inside, and where cues overlap the first in the list wins.
    if (cues[i].start_frame <= k && k <= cues[i].end_frame) {
      active = i;
      break;
    }
  }
  if (m.enabled()) {
    // Decode ahead the cues that start within the next two seconds.
    const std::uint64_t ahead = std::max<std::uint64_t>(fps, 1) * 2;
    // Testing start_frame > k first keeps the subtraction from wrapping. At 30 fps and k = 100,
    // cues starting at frames 101 to 160 are requested.
    for (const auto& c : cues)
      if (c.start_frame > k && c.start_frame - k <= ahead) m.request(c.resource_id);
  }
  // Cues are compared by index only. When changing levels, call stop_background first, or a cue
  // with the same index counts as the one already playing.
  if (active == m.active_cue) {
    if (active && m.cue_waiting) m.start_cue(cues[*active], k, fps);
    return;
  }
  m.stop_background();
  m.active_cue = active;
  if (active) m.start_cue(cues[*active], k, fps);
}

void stop_background(AudioEngine& e) { e.impl().stop_background(); }

// Silences everything but leaves the cache and queued decodes alone, so the sounds can be played
// again without new work.
void stop_all(AudioEngine& e) {
  auto& m = e.impl();
  m.stop_background();
  for (auto& s : m.step_sounds) s.second->stop();
  m.step_sounds.clear();
}

// Finished sounds are counted until the next play_sfx or stop_all removes them.
std::size_t step_sound_count(const AudioEngine& e) { return e.impl().step_sounds.size(); }

std::vector<std::string> step_sound_ids(const AudioEngine& e) {
  std::vector<std::string> out;
  for (const auto& s : e.impl().step_sounds) out.push_back(s.first);
  return out;
}

std::string background_id(const AudioEngine& e) { return e.impl().background_id; }

// In order of use, the next one to be dropped first.
std::vector<std::string> decoded_ids(const AudioEngine& e) {
  const auto& u = e.impl().use_order;
  return {u.begin(), u.end()};
}

}  // namespace tavik::audio
