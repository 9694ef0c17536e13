#pragma once
// The audio output of the sound engine: the default SDL output device and a
// mixer that plays any number of playback queues (sinks), each resampled and
// mapped onto the device's two float channels.
#include <atomic>
#include <memory>
#include <string>

#include "engine/engine/audio/audio.hpp"

namespace tavik::audio::detail {

struct Mixer;

// One playback queue. Stops sounding when stopped or destroyed.
class Sink {
public:
  struct State;
  Sink(std::shared_ptr<Mixer> mixer, std::shared_ptr<State> state);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void set_volume(float v);
  // Starts playing the source (from its current index).
  void append(const PcmSource& source);
  void stop();
  // Whether everything given to it has been played (or it was stopped).
  bool finished() const;

private:
  std::shared_ptr<Mixer> mixer_;
  std::shared_ptr<State> state_;
};

class Output {
public:
  // The default output device; null with the failure text in `error`.
  static std::unique_ptr<Output> open(std::string& error);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The device's name, "未知" when it cannot be read.
  const std::string& device_name() const { return name_; }
  // A new playback queue; null with the failure text in `error`.
  std::unique_ptr<Sink> create_sink(std::string& error);

private:
  Output() = default;
  std::uint32_t device_ = 0;
  std::string name_;
  std::shared_ptr<Mixer> mixer_;
};

}  // namespace tavik::audio::detail
