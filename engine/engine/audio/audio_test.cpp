#include "engine/engine/audio/audio.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "engine/engine/artifact/artifact.hpp"

// The Vorbis library keeps the info block of a stream whose identification
// header it refuses (a leak inside the library, not ours): the player meets
// it at most once per sound and run, which the test below checks.
extern "C" const char* __lsan_default_suppressions() { return "leak:vorbis_info_init\n"; }

namespace tavik::audio {
namespace {

// A 16-bit PCM WAV file: `frames` frames of a sine at `hz`, every channel alike.
std::string make_wav(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames, double hz = 440) {
  std::string out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  const std::uint32_t data_bytes = frames * channels * 2;
  out += "RIFF";
  u32(36 + data_bytes);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out += "data";
  u32(data_bytes);
  for (std::uint32_t f = 0; f < frames; ++f) {
    auto v = static_cast<std::int16_t>(std::lround(std::sin(2 * M_PI * hz * f / rate) * 16000));
    for (std::uint16_t c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(v));
  }
  return out;
}

// Encodes a sine with libsndfile into memory (FLAC, Ogg Vorbis, MP3 fixtures).
struct Growable {
  std::string bytes;
  sf_count_t pos = 0;
};
std::string encode(int format, std::uint32_t rate, int channels, std::uint32_t frames) {
  SF_VIRTUAL_IO io;
  io.get_filelen = [](void* u) -> sf_count_t { return static_cast<sf_count_t>(static_cast<Growable*>(u)->bytes.size()); };
  io.seek = [](sf_count_t off, int whence, void* u) -> sf_count_t {
    auto* g = static_cast<Growable*>(u);
    sf_count_t base = whence == SEEK_CUR ? g->pos : whence == SEEK_END ? static_cast<sf_count_t>(g->bytes.size()) : 0;
    g->pos = std::max<sf_count_t>(0, base + off);
    return g->pos;
  };
  io.read = [](void* ptr, sf_count_t n, void* u) -> sf_count_t {
    auto* g = static_cast<Growable*>(u);
    sf_count_t left = static_cast<sf_count_t>(g->bytes.size()) - g->pos;
    n = std::max<sf_count_t>(0, std::min(n, left));
    std::memcpy(ptr, g->bytes.data() + g->pos, static_cast<std::size_t>(n));
    g->pos += n;
    return n;
  };
  io.write = [](const void* ptr, sf_count_t n, void* u) -> sf_count_t {
    auto* g = static_cast<Growable*>(u);
    if (g->bytes.size() < static_cast<std::size_t>(g->pos + n)) g->bytes.resize(static_cast<std::size_t>(g->pos + n));
    std::memcpy(g->bytes.data() + g->pos, ptr, static_cast<std::size_t>(n));
    g->pos += n;
    return n;
  };
  io.tell = [](void* u) -> sf_count_t { return static_cast<Growable*>(u)->pos; };
  Growable g;
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = format;
  if (!sf_format_check(&info)) return {};
  SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &g);
  if (!f) return {};
  std::vector<float> buf(static_cast<std::size_t>(frames) * channels);
  for (std::uint32_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) buf[i * channels + c] = 0.5f * std::sin(2 * M_PI * 440.0 * i / rate);
  sf_writef_float(f, buf.data(), frames);
  sf_close(f);
  return g.bytes;
}

artifact::ArtifactResource res(const std::string& id, const std::string& bytes) {
  artifact::ArtifactResource r;
  r.id = id;
  r.mime = "audio/wav";
  r.data_b64 = hash::base64_encode(bytes);
  return r;
}

std::vector<artifact::ArtifactResource> wav_resources(int n, std::uint32_t frames = 8000) {
  std::vector<artifact::ArtifactResource> out;
  for (int i = 1; i <= n; ++i) out.push_back(res("s" + std::to_string(i), make_wav(8000, 1, frames, 200.0 * i)));
  return out;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(AudioDecode, WavSamplesRateAndChannels) {
  auto pcm = decode(make_wav(22050, 2, 2205));
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->sample_rate, 22050u);
  EXPECT_EQ(pcm->channels, 2);
  EXPECT_EQ(pcm->samples.size(), 4410u);
  EXPECT_EQ(duration_ms(*pcm), 100u);
  EXPECT_NEAR(pcm->samples[2 * 10], std::sin(2 * M_PI * 440 * 10 / 22050.0) * 16000 / 32768.0, 1e-3);
}

TEST(AudioDecode, CompressedFormats) {
  struct Case {
    const char* name;
    int format;
  };
  const Case cases[] = {{"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                        {"Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                        {"MP3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}};
  for (const auto& c : cases) {
    std::string bytes = encode(c.format, 44100, 1, 44100 / 2);
    if (bytes.empty()) {
      ADD_FAILURE() << c.name << " fixture could not be written";
      continue;
    }
    std::string why;
    auto pcm = decode(bytes, &why);
    ASSERT_TRUE(pcm) << c.name << ": " << why;
    EXPECT_EQ(pcm->sample_rate, 44100u) << c.name;
    EXPECT_EQ(pcm->channels, 1) << c.name;
    EXPECT_GT(duration_ms(*pcm), 400u) << c.name;
  }
}

TEST(AudioDecode, UnrecognisedData) {
  std::string why;
  EXPECT_FALSE(decode("not a sound file at all, just text", &why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(decode(""));
  std::string header_only = make_wav(8000, 1, 0);
  EXPECT_FALSE(decode(header_only));  // no samples
}

TEST(AudioSource, PullsSamplesAndRefusesSeek) {
  auto pcm = std::make_shared<PcmData>(PcmData{{0.1f, 0.2f, 0.3f}, 0, 0});
  PcmSource s(pcm);
  EXPECT_EQ(s.channels(), 1);
  EXPECT_EQ(s.sample_rate(), 1u);
  EXPECT_EQ(s.total_duration_ms(), 3000u);
  EXPECT_EQ(s.next_sample(), 0.1f);
  EXPECT_EQ(s.next_sample(), 0.2f);
  EXPECT_EQ(s.next_sample(), 0.3f);
  EXPECT_FALSE(s.next_sample());
  try {
    s.try_seek(10);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("engine::audio::PcmSource"), std::string::npos);
  }
  EXPECT_EQ(PcmSource(pcm, 99).index(), 3u);
}

TEST(AudioEngine, NullEngineWhenNoOutputExists) {
  const char* prev = std::getenv("SDL_AUDIODRIVER");
  std::string saved = prev ? prev : "";
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  log::Capture cap;
  {
    AudioEngine e = open();
    EXPECT_FALSE(enabled(e));
    auto list = wav_resources(2);
    load_sounds(e, list);
    predecode(e, list);
    play_sfx(e, "s1", 1.0f);
    play_sfx(e, "s2", 1.0f);
    EXPECT_TRUE(contains(e, "s1"));
    EXPECT_EQ(step_sound_count(e), 0u);
    artifact::ArtifactLevel level;
    level.sounds.push_back({0, 100, "s1", 0, 1.0f});
    update_background(e, level, 5, 30);
    EXPECT_EQ(background_id(e), "");
  }
  if (prev) setenv("SDL_AUDIODRIVER", saved.c_str(), 1); else unsetenv("SDL_AUDIODRIVER");
  EXPECT_EQ(cap.err().rfind("[audio] 未找到音频输出设备，静音运行：", 0), 0u) << cap.err();
  EXPECT_NE(cap.out().find("[core] 音频：2 个素材已载入（无音频输出设备，静音）\n"), std::string::npos) << cap.out();
  // Silence is told once, at the start; steps add no line of their own.
  EXPECT_EQ(cap.all().find("sfx"), std::string::npos) << cap.all();
  EXPECT_EQ(cap.all().find("静音运行"), cap.all().rfind("静音运行"));
  EXPECT_EQ(cap.all().find("预解码"), std::string::npos);
  EXPECT_EQ(cap.all().find("BGM"), std::string::npos);
}

TEST(AudioEngine, BadBase64IsSkippedAndDuplicatesIgnored) {
  log::Capture cap;
  AudioEngine e = open();
  auto list = wav_resources(1);
  artifact::ArtifactResource bad;
  bad.id = "bad";
  bad.data_b64 = "@@not base64@@";
  list.push_back(bad);
  list.push_back(res("s1", "second copy is ignored"));
  load_sounds(e, list);
  EXPECT_FALSE(contains(e, "bad"));
  EXPECT_TRUE(contains(e, "s1"));
  EXPECT_NE(cap.err().find("[audio] 素材 bad base64 解析失败，跳过："), std::string::npos) << cap.err();
  EXPECT_NE(cap.out().find("[core] 音频：1 个素材已载入\n"), std::string::npos) << cap.out();
  preload(e, {"s1"});
  wait_decoded(e);
  EXPECT_TRUE(get(e, "s1"));  // the first copy is the one kept
}

TEST(AudioEngine, CacheKeepsTheSixMostRecentlyUsed) {
  log::Capture cap;
  AudioEngine e = open();
  ASSERT_TRUE(enabled(e)) << cap.err();
  auto list = wav_resources(8, 800);
  load_sounds(e, list);
  predecode(e, list);
  EXPECT_EQ(count_of(cap.out(), "[audio] 解码 "), 8u);
  EXPECT_NE(cap.out().find("[core] 音频预解码 8/8 个（"), std::string::npos) << cap.out();
  EXPECT_EQ(decoded_ids(e), (std::vector<std::string>{"s3", "s4", "s5", "s6", "s7", "s8"}));

  // A cached sound is handed out at once and becomes the most recent.
  EXPECT_TRUE(get(e, "s3"));
  EXPECT_EQ(decoded_ids(e).back(), "s3");
  // An evicted one is decoded again, but off the frame thread: nothing this
  // time, ready after the background decoder is done.
  EXPECT_FALSE(get(e, "s1"));
  wait_decoded(e);
  EXPECT_EQ(count_of(cap.out(), "[audio] 解码 s1："), 2u);
  EXPECT_EQ(decoded_ids(e), (std::vector<std::string>{"s5", "s6", "s7", "s8", "s3", "s1"}));
  EXPECT_TRUE(get(e, "s1"));
  // Unknown ids give nothing and start no decoding.
  EXPECT_FALSE(get(e, "nope"));
  EXPECT_FALSE(contains(e, "nope"));
}

TEST(AudioEngine, PreloadDecodesAheadOfPlay) {
  log::Capture cap;
  AudioEngine e = open();
  ASSERT_TRUE(enabled(e));
  load_sounds(e, wav_resources(3, 800));
  preload(e, {"s2", "s3", "unknown"});
  wait_decoded(e);
  EXPECT_EQ(decoded_ids(e), (std::vector<std::string>{"s2", "s3"}));
  // Preloaded: starts at once.
  play_sfx(e, "s2", 0.5f);
  EXPECT_EQ(step_sound_ids(e), (std::vector<std::string>{"s2"}));
  // Not preloaded: skipped this once, playable once decoded.
  play_sfx(e, "s1", 1.0f);
  EXPECT_EQ(step_sound_ids(e), (std::vector<std::string>{"s2"}));
  wait_decoded(e);
  play_sfx(e, "s1", 1.0f);
  // The starts and the skip in their order. (Whether s2 still sounds by now
  // is the output's business: it may have played through while s1 decoded.)
  const std::string out = cap.out();
  const auto s2_starts = out.find("[audio] sfx 起播 s2 ×0.50（在播 1）");
  const auto s1_skipped = out.find("[audio] sfx 跳过：素材 s1 还在后台解码");
  const auto s1_starts = out.find("[audio] sfx 起播 s1 ×1.00");
  ASSERT_NE(s1_starts, std::string::npos) << out;
  EXPECT_LT(s2_starts, s1_skipped) << out;
  EXPECT_LT(s1_skipped, s1_starts) << out;
  EXPECT_EQ(count_of(out, "起播 s1"), 1u) << out;
  EXPECT_EQ(step_sound_ids(e).back(), "s1");
  play_sfx(e, "nope", 1.0f);
  EXPECT_NE(cap.out().find("[audio] sfx 跳过：素材不可用（未内嵌或解码失败）nope"), std::string::npos);
}

TEST(AudioEngine, AFailedDecodeIsRememberedForTheRun) {
  log::Capture cap;
  AudioEngine e = open();
  ASSERT_TRUE(enabled(e));
  // A cut-off Ogg Vorbis header: the library refuses it when opening.
  const auto ogg = hash::base64_decode("T2dnUwACAAAAAAAAAACM5ScbAAAAAEbaA70BHgF2b3JiaXMAAAAAAUAfAAAAAAAAcGIAAAAAAACZAQ==");
  ASSERT_TRUE(ogg);
  std::vector<artifact::ArtifactResource> list = {res("bad", *ogg), res("junk", "not a sound")};
  load_sounds(e, list);
  predecode(e, list);
  for (int i = 0; i < 5; ++i) {
    preload(e, {"bad", "junk"});
    wait_decoded(e);
    EXPECT_FALSE(get(e, "bad"));
    play_sfx(e, "junk", 1.0f);
  }
  predecode(e, list);
  // One decode each, one line each.
  EXPECT_EQ(count_of(cap.err(), "[audio] 素材 bad 解码失败"), 1u) << cap.err();
  EXPECT_EQ(count_of(cap.err(), "[audio] 素材 junk 解码失败"), 1u) << cap.err();
  EXPECT_TRUE(contains(e, "bad"));
}

TEST(AudioEngine, AtMostEightStepSoundsOldestCutFirst) {
  log::Capture cap;
  AudioEngine e = open();
  ASSERT_TRUE(enabled(e));
  // Half an hour each (at 100 Hz), the longest a test may run: none of them
  // ends while this one runs, however slowly.
  std::vector<artifact::ArtifactResource> list;
  for (int i = 1; i <= 9; ++i) list.push_back(res("s" + std::to_string(i), make_wav(100, 1, 100 * 1800, 10.0 + i)));
  load_sounds(e, list);
  preload(e, {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"});
  wait_decoded(e);
  // Only six stay decoded; bring the rest back before playing.
  for (int round = 0; round < 2; ++round) {
    for (int i = 1; i <= 9; ++i) {
      std::string id = "s" + std::to_string(i);
      if (!get(e, id)) {
        wait_decoded(e);
        ASSERT_TRUE(get(e, id));
      }
      play_sfx(e, id, i == 1 ? 1.5f : 1.0f);
    }
    if (round == 0) stop_all(e);
  }
  EXPECT_EQ(step_sound_count(e), 8u);
  EXPECT_EQ(step_sound_ids(e), (std::vector<std::string>{"s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9"}));
  EXPECT_NE(cap.out().find("[audio] sfx 起播 s1 ×1.50（在播 1）"), std::string::npos) << cap.out();
  EXPECT_NE(cap.out().find("[audio] sfx 起播 s9 ×1.00（在播 8）"), std::string::npos);
  stop_all(e);
  EXPECT_EQ(step_sound_count(e), 0u);
}

TEST(AudioEngine, FinishedStepSoundsArePrunedByTheNextOne) {
  log::Capture cap;
  AudioEngine e = open();
  ASSERT_TRUE(enabled(e));
  // 10 ms, and half an hour (at 100 Hz, the longest a test may run).
  load_sounds(e, {res("short", make_wav(8000, 1, 80)), res("long", make_wav(100, 1, 100 * 1800, 10))});
  preload(e, {"short", "long"});
  wait_decoded(e);
  // A sound still playing stays.
  play_sfx(e, "long", 1.0f);
  play_sfx(e, "short", 1.0f);
  EXPECT_EQ(step_sound_ids(e), (std::vector<std::string>{"long", "short"}));
  stop_all(e);
  // 10 ms of sound, played on the output's own thread, which a busy machine
  // may hold back for a while: until it has played the sound through, every
  // start adds one more (up to eight); once it has, the next start drops
  // every finished one and the queue holds that start alone. (The minute is
  // a bound for a hang, not a guess at the output's speed.)
  play_sfx(e, "short", 1.0f);
  EXPECT_EQ(step_sound_count(e), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    play_sfx(e, "short", 1.0f);
  } while (step_sound_count(e) > 1 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(step_sound_ids(e), (std::vector<std::string>{"short"}));
}

TEST(AudioEngine, BackgroundCueStartsAtItsPosition) {
  log::Capture cap;
  AudioEngine e = open();
  ASSERT_TRUE(enabled(e));
  load_sounds(e, {res("bgm", make_wav(8000, 2, 8000 * 3)), res("other", make_wav(8000, 1, 800))});
  artifact::ArtifactLevel level;
  level.sounds.push_back({30, 200, "bgm", 500, 0.8f});
  level.sounds.push_back({200, 300, "other", 0, 1.0f});

  update_background(e, level, 10, 30);  // nothing active; bgm starts within 2 s: decoded ahead
  wait_decoded(e);
  EXPECT_EQ(decoded_ids(e), (std::vector<std::string>{"bgm"}));
  EXPECT_EQ(background_id(e), "");
  update_background(e, level, 60, 30);
  EXPECT_EQ(background_id(e), "bgm");
  EXPECT_NE(cap.out().find("[audio] BGM 起播 bgm @ 1500ms ×0.80"), std::string::npos) << cap.out();
  update_background(e, level, 61, 30);  // same cue: nothing changes
  EXPECT_EQ(count_of(cap.out(), "BGM 起播"), 1u);
  update_background(e, level, 250, 30);  // the second cue takes over (skipping ahead past 200)
  EXPECT_EQ(count_of(cap.out(), "[audio] BGM 停止"), 1u);
  // "other" was never decoded: it is decoded now and starts, at the frame it
  // is ready in, from the position of that frame.
  EXPECT_EQ(background_id(e), "");
  wait_decoded(e);
  update_background(e, level, 251, 30);
  EXPECT_EQ(background_id(e), "other");
  EXPECT_NE(cap.out().find("[audio] BGM 起播 other @ 1700ms ×1.00"), std::string::npos) << cap.out();
  update_background(e, level, 400, 30);  // no cue any more
  EXPECT_EQ(background_id(e), "");
  EXPECT_EQ(count_of(cap.out(), "[audio] BGM 停止"), 2u);

  // Two cues covering the same frame: the earlier one in the list plays.
  artifact::ArtifactLevel overlap;
  overlap.sounds.push_back({0, 50, "other", 0, 1.0f});
  overlap.sounds.push_back({0, 50, "bgm", 0, 1.0f});
  update_background(e, overlap, 5, 30);
  EXPECT_EQ(background_id(e), "other");
  stop_background(e);

  artifact::ArtifactLevel missing;
  missing.sounds.push_back({0, 10, "absent", 0, 1.0f});
  update_background(e, missing, 0, 30);
  EXPECT_NE(cap.err().find("[audio] BGM 素材不可用（未内嵌或解码失败）：absent"), std::string::npos);
}

}  // namespace
}  // namespace tavik::audio
