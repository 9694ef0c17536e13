#pragma once
// Test helper for the qvx command line: runs one invocation and keeps its exit
// status and both output streams.
#include "tools/qvx/cli.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace tavik::qvx::testing {

struct Run {
  int status;
  std::string out, err;
};

inline Run run_qvx(std::vector<std::string> args) {
  std::ostringstream out, err;
  int s = qvx::run(args, out, err);
  return {s, out.str(), err.str()};
}

// A 16-bit mono WAV of `samples` samples at `rate` Hz: a tone of the given
// amplitude, silence at 0.
inline std::string wav_tone(std::uint32_t rate, std::uint32_t samples, double amplitude = 8000) {
  auto le = [](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string w = "RIFF";
  le(w, 36 + samples * 2, 4);
  w += "WAVEfmt ";
  le(w, 16, 4);
  le(w, 1, 2);  // PCM
  le(w, 1, 2);  // mono
  le(w, rate, 4);
  le(w, rate * 2, 4);
  le(w, 2, 2);
  le(w, 16, 2);
  w += "data";
  le(w, samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i)
    le(w, static_cast<std::uint16_t>(static_cast<std::int16_t>(amplitude * std::sin(i * 0.2))), 2);
  return w;
}

}  // namespace tavik::qvx::testing
