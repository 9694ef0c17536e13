/*
 * Plays PCM sources by summing them into the float buffer that SDL requests through a callback.
 * Output opens the device and shares its mixer with the sinks it creates; append puts a sink's
 * state on the mixer's list, and the callback advances the listed states and drops those that
 * ended. The mutex guards the list and the plain state fields, while volume, stopped and done are
 * atomics, so a volume change or a stop need not wait for a mix.
 */
#include "engine/engine/audio/output.hpp"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace tavik::audio::detail {

struct Sink::State {
  std::shared_ptr<const PcmData> data;
  // Read and written only under Mixer::mu. It persists between callbacks, so a sound resumes where
  // the last block left it.
  double pos = 0;  // frame position in the source, fractional
  std::atomic<float> volume{1.0f};
  std::atomic<bool> stopped{false};
  std::atomic<bool> done{false};
  bool started = false;
};

struct Mixer {
  std::mutex mu;
  std::vector<std::shared_ptr<Sink::State>> playing;
  int rate = 48000;
  int channels = 2;

  // Adds every playing sink into `out` (frames x channels floats).
  void mix(float* out, int frames) {
    std::fill(out, out + static_cast<std::ptrdiff_t>(frames) * channels, 0.0f);
    std::lock_guard lk(mu);
    for (auto& s : playing) {
      if (s->stopped.load() || s->done.load() || !s->data) continue;
      const PcmData& d = *s->data;
      const std::size_t ch = std::max<std::size_t>(d.channels, 1);
      const std::size_t total = d.samples.size() / ch;
      // Source frames advanced per output frame: a 24000 Hz source on a 48000 Hz device gives 0.5.
      const double step = static_cast<double>(std::max<std::uint32_t>(d.sample_rate, 1)) / rate;
      const float vol = s->volume.load();
      double pos = s->pos;
      for (int f = 0; f < frames; ++f) {
        auto i = static_cast<std::size_t>(pos);
        if (i >= total) {
          s->done.store(true);
          break;
        }
        const float frac = static_cast<float>(pos - static_cast<double>(i));
        // Linear blend with the next frame: at pos 2.25 the result is 75% of frame 2 and 25% of
        // frame 3. The last frame has no successor and blends with itself.
        const std::size_t j = i + 1 < total ? i + 1 : i;
        for (int o = 0; o < channels; ++o) {
          // A mono source repeats its one channel on each output channel; source channels beyond
          // the device's are not heard.
          std::size_t c = std::min<std::size_t>(static_cast<std::size_t>(o), ch - 1);
          float a = d.samples[i * ch + c], b = d.samples[j * ch + c];
          out[f * channels + o] += (a + (b - a) * frac) * vol;
        }
        pos += step;
      }
      s->pos = pos;
      if (static_cast<std::size_t>(pos) >= total) s->done.store(true);
    }
    playing.erase(std::remove_if(playing.begin(), playing.end(),
                                 [](const auto& s) { return s->stopped.load() || s->done.load(); }),
                  playing.end());
    // Clamped after all sinks are summed, since several loud ones together can exceed full scale.
    for (int k = 0; k < frames * channels; ++k) out[k] = std::clamp(out[k], -1.0f, 1.0f);
  }

  static void callback(void* user, Uint8* stream, int len) {
    auto* m = static_cast<Mixer*>(user);
    int frames = len / static_cast<int>(sizeof(float)) / m->channels;
    m->mix(reinterpret_cast<float*>(stream), frames);
  }
};

Sink::Sink(std::shared_ptr<Mixer> mixer, std::shared_ptr<State> state)
    : mixer_(std::move(mixer)), state_(std::move(state)) {}
Sink::~Sink() { stop(); }

void Sink::set_volume(float v) { state_->volume.store(v); }

void Sink::append(const PcmSource& source) {
  std::lock_guard lk(mixer_->mu);
  // A sink takes one source: a second append, or one after stop, is ignored.
  if (state_->started || state_->stopped.load()) return;
  state_->data = source.data();
  const std::size_t ch = source.channels();
  state_->pos = static_cast<double>(source.index() / ch);
  state_->started = true;
  mixer_->playing.push_back(state_);
}

void Sink::stop() { state_->stopped.store(true); }

bool Sink::finished() const {
  if (state_->stopped.load() || state_->done.load()) return true;
  std::lock_guard lk(mixer_->mu);
  return !state_->started;
}

std::unique_ptr<Output> Output::open(std::string& error) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    error = SDL_GetError();
    return nullptr;
  }
  auto out = std::unique_ptr<Output>(new Output());
  out->mixer_ = std::make_shared<Mixer>();
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = 1024;
  want.callback = &Mixer::callback;
  // SDL keeps this raw pointer, so the mixer must outlive the open device.
  want.userdata = out->mixer_.get();
  SDL_AudioSpec have{};
  SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (dev == 0) {
    error = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return nullptr;
  }
  out->device_ = dev;
  // The device opens paused, so rate and channels are settled before the first mix reads them.
  out->mixer_->rate = have.freq > 0 ? have.freq : 48000;
  out->mixer_->channels = have.channels > 0 ? have.channels : 2;
  char* name = nullptr;
  SDL_AudioSpec info{};
  if (SDL_GetDefaultAudioInfo(&name, &info, 0) == 0 && name && *name) {
    out->name_ = name;
  } else {
    out->name_ = "未知";
  }
  SDL_free(name);
  SDL_PauseAudioDevice(dev, 0);
  return out;
}

Output::~Output() {
  // Closing comes before the members are destroyed, so no callback can still be using the mixer.
  // After a failed open device_ is 0 and nothing is released twice.
  if (device_ != 0) {
    SDL_CloseAudioDevice(device_);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
}

std::unique_ptr<Sink> Output::create_sink(std::string& error) {
  if (SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) {
    error = "音频输出设备已断开";
    return nullptr;
  }
  return std::make_unique<Sink>(mixer_, std::make_shared<Sink::State>());
}

}  // namespace tavik::audio::detail
