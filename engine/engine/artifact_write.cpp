// Compact writer of the artifact document and its level records.
#include "engine/engine/artifact.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace tavik::artifact {

// Only Playback is told apart; other values give "score". The result is placed in the document
// without escaping, so keep it to plain letters.
std::string_view judge_text(JudgeMode mode) { return mode == JudgeMode::Playback ? "playback" : "score"; }
std::string_view judge_label(JudgeMode mode) { return mode == JudgeMode::Playback ? "只播放（不判分）" : "判分"; }

namespace {

// Decimal texts of 0..255 with their lengths, for the byte lists that make up
// most of an artifact.
struct ByteTexts {
  // Entries are four wide although "255" needs three, which lets put_bytes copy each one with a
  // fixed size. The texts have no terminator.
  char text[256][4];
  // Runs from 1 to 3: 7 has length 1, 42 has 2 and 255 has 3.
  std::uint8_t len[256];
  ByteTexts() {
    for (int i = 0; i < 256; ++i) {
      auto r = std::to_chars(text[i], text[i] + 4, i);
      len[i] = static_cast<std::uint8_t>(r.ptr - text[i]);
    }
  }
};
// Set up during static initialization, so code that runs from other files' static initializers
// must not write artifacts.
const ByteTexts kBytes;

void put_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The smallest 64-bit value takes 20 characters with its minus sign, so the buffer has room for
// any input and to_chars cannot fail.
void put_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Texts from a database row may hold bytes that are no UTF-8; the reader
// refuses those, so they are written as U+FFFD and the artifact reads back.
void put_str(std::string& out, std::string_view s) {
  // Valid text is passed on as it is; the repaired copy is made only when the check fails.
  if (text::is_valid_utf8(s)) json::append_string(out, s);
  else json::append_string(out, text::to_valid_utf8_lossy(s));
}

// Keeps an absent text (null) distinct from an empty one ("").
void put_opt_str(std::string& out, const std::optional<std::string>& s) {
  if (s) put_str(out, *s);
  else out += "null";
}

// Neither escapes the key nor writes a comma, so keys must be plain and the caller separates the
// members.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// A gain that is not finite could not be read back: refuse it.
void put_gain(std::string& out, float v, std::string_view what) {
  // Throws in the middle of a document. The *_json functions build into a local string, so their
  // partial text goes away with the exception; users of the write_* functions must drop theirs.
  if (!std::isfinite(v)) throw Error(fmt::format("音量不是有限数（{}），产物无法写出", what));
  out += json::number_f32(v);
}

// Writes in place into a string stretched to its largest possible size, then cuts it to what was
// used. {5, 200} stretches by 10 characters, writes "[5,200]" and gives 3 back.
void put_bytes(std::string& out, const ByteList& bytes) {
  // Worst case 4 characters per byte plus the brackets.
  std::size_t at = out.size();
  out.resize(at + bytes.size() * 4 + 2);
  char* p = out.data() + at;
  *p++ = '[';
  bool first = true;
  for (std::uint8_t b : bytes) {
    if (!first) *p++ = ',';
    first = false;
    // Copies the padding too, but p moves on by the real length only, so the next comma or bracket
    // lands right behind the digits.
    std::memcpy(p, kBytes.text[b], 4);
    p += kBytes.len[b];
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// Reserves a worst case for all lists before writing, so that put_bytes does not reallocate inside
// the loop.
void put_byte_lists(std::string& out, const std::vector<ByteList>& lists) {
  std::size_t total = 2;
  // A list of n bytes needs up to 4n + 2 characters while it is being written, and one more for
  // its comma. {{0, 17, 255}, {}} counts 2 + 15 + 3 = 20, and the finished text takes 15 of them.
  for (const auto& l : lists) total += l.size() * 4 + 3;
  // reserve takes a total capacity and not an increment, so the text already written is added.
  out.reserve(out.size() + total);
  out += '[';
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (i) out += ',';
    put_bytes(out, lists[i]);
  }
  out += ']';
}

void put_reset(std::string& out, const ResetMask& r) {
  out += "{\"lights\":";
  out += r.lights ? "true" : "false";
  out += ",\"score\":";
  out += r.score ? "true" : "false";
  out += ",\"lives\":";
  out += r.lives ? "true" : "false";
  out += '}';
}

// null means that there is no ext. One that exists always lists its four keys, with null for those
// not set, so a reader need not tell a missing key from an unset one.
void put_exit_ext_value(std::string& out, const std::optional<ExitExt>& ext) {
  if (!ext) {
    out += "null";
    return;
  }
  out += "{\"reset\":";
  if (ext->reset) put_reset(out, *ext->reset);
  else out += "null";
  out += ",\"clip\":";
  put_opt_str(out, ext->clip);
  out += ",\"sfx\":";
  put_opt_str(out, ext->sfx);
  out += ",\"screenEvent\":";
  if (ext->screen_event) {
    out += "{\"key\":";
    put_str(out, ext->screen_event->key);
    out += ",\"text\":";
    put_opt_str(out, ext->screen_event->text);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
}

// Of the numbers only the score is signed. The gain is checked for being finite, so this can
// throw.
void put_object(std::string& out, const ArtifactObject& o) {
  out += "{\"slot\":";
  put_uint(out, o.slot);
  out += ",\"cap\":";
  put_opt_str(out, o.cap);
  out += ",\"score\":";
  put_int(out, o.score);
  out += ",\"soundResourceId\":";
  put_opt_str(out, o.sound_resource_id);
  out += ",\"soundGain\":";
  put_gain(out, o.sound_gain, "soundGain");
  out += ",\"partCount\":";
  put_uint(out, o.part_count);
  out += '}';
}

// The bare array; write_objects puts the "objects" key in front of it.
void put_objects_value(std::string& out, const std::vector<ArtifactObject>& objects) {
  out += '[';
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (i) out += ',';
    put_object(out, objects[i]);
  }
  out += ']';
}

void put_sound(std::string& out, const ArtifactSound& s) {
  out += "{\"startFrame\":";
  put_uint(out, s.start_frame);
  out += ",\"endFrame\":";
  put_uint(out, s.end_frame);
  out += ",\"resourceId\":";
  put_str(out, s.resource_id);
  out += ",\"offsetMs\":";
  put_uint(out, s.offset_ms);
  out += ",\"gain\":";
  put_gain(out, s.gain, "gain");
  out += '}';
}

// Used for levels and clips alike, and by level_json for one record. The three byte-frame lists go
// through put_byte_lists, which makes its own room, so the string need not be sized beforehand.
void put_level(std::string& out, const ArtifactLevel& l) {
  out += "{\"id\":";
  put_str(out, l.id);
  out += ",\"name\":";
  put_str(out, l.name);
  out += ",\"levelType\":";
  put_str(out, l.level_type);
  out += ",\"gameMode\":";
  put_opt_str(out, l.game_mode);
  out += ",\"gameParams\":";
  put_opt_str(out, l.game_params);
  out += ",\"nextLevelId\":";
  put_opt_str(out, l.next_level_id);
  out += ",\"onWinLevelId\":";
  put_opt_str(out, l.on_win_level_id);
  out += ",\"onLoseLevelId\":";
  put_opt_str(out, l.on_lose_level_id);
  // The helpers called next begin with their own key, so nothing but the separator belongs here.
  out += ',';
  write_exit_ext(out, "nextExt", l.next_ext);
  out += ',';
  write_exit_ext(out, "onWinExt", l.on_win_ext);
  out += ',';
  write_exit_ext(out, "onLoseExt", l.on_lose_ext);
  out += ",\"slot\":";
  put_opt_str(out, l.slot);
  out += ",\"frames\":";
  put_byte_lists(out, l.frames);
  out += ",\"objectIndexFrames\":";
  put_byte_lists(out, l.object_index_frames);
  out += ",\"partIndexFrames\":";
  put_byte_lists(out, l.part_index_frames);
  out += ',';
  write_objects(out, l.objects);
  out += ",\"sounds\":[";
  for (std::size_t i = 0; i < l.sounds.size(); ++i) {
    if (i) out += ',';
    put_sound(out, l.sounds[i]);
  }
  out += "]}";
}

}  // namespace

// Yields one object member, not a whole JSON value; exit_ext_json gives the value alone.
void write_exit_ext(std::string& out, std::string_view key, const std::optional<ExitExt>& ext) {
  put_key(out, key);
  put_exit_ext_value(out, ext);
}

void write_objects(std::string& out, const std::vector<ArtifactObject>& objects) {
  put_key(out, "objects");
  put_objects_value(out, objects);
}

// The key is a parameter because artifact_json writes both "levels" and "clips" with this
// function.
void write_levels(std::string& out, std::string_view key, const std::vector<ArtifactLevel>& levels) {
  put_key(out, key);
  out += '[';
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i) out += ',';
    put_level(out, levels[i]);
  }
  out += ']';
}

// Matches the element that write_levels puts into its array, so one level can be written apart
// from its document.
std::string level_json(const ArtifactLevel& level) {
  std::string out;
  put_level(out, level);
  return out;
}

std::string object_json(const ArtifactObject& object) {
  std::string out;
  put_object(out, object);
  return out;
}

std::string sound_json(const ArtifactSound& sound) {
  std::string out;
  put_sound(out, sound);
  return out;
}

// An absent ext gives the four characters null.
std::string exit_ext_json(const std::optional<ExitExt>& ext) {
  std::string out;
  put_exit_ext_value(out, ext);
  return out;
}

// Builds the whole document in memory with its members in a fixed order. Some helpers write their
// own key and others only the value, so check which kind is called before moving a comma.
std::string artifact_json(const Artifact& a) {
  std::string out;
  // Covers only the first few members. The string grows as it goes, and put_byte_lists reserves
  // for the large byte lists when it reaches them.
  out.reserve(128);
  out += "{\"device_id\":";
  put_str(out, a.device_id);
  out += ",\"judge\":\"";
  out += judge_text(a.judge);
  out += "\",\"version\":";
  put_str(out, a.version);
  out += ",\"width\":";
  put_uint(out, a.width);
  out += ",\"height\":";
  put_uint(out, a.height);
  out += ",\"topology_mode\":";
  put_str(out, a.topology_mode);
  out += ",\"universe_ranges\":";
  put_str(out, a.universe_ranges);
  out += ",\"precomputed\":[";
  for (std::size_t i = 0; i < a.precomputed.size(); ++i) {
    const auto& e = a.precomputed[i];
    if (i) out += ',';
    out += '[';
    put_uint(out, e.tile);
    out += ',';
    put_uint(out, e.universe);
    out += ',';
    put_uint(out, e.channel);
    out += ',';
    put_uint(out, e.channels);
    out += ']';
  }
  out += "],\"preview_pixels\":[";
  for (std::size_t r = 0; r < a.preview_pixels.size(); ++r) {
    if (r) out += ',';
    out += '[';
    const auto& row = a.preview_pixels[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      out += '[';
      // Exactly three numbers are written per pixel, so the row layout is [[a,b,c],[d,e,f]].
      put_uint(out, row[i][0]);
      out += ',';
      put_uint(out, row[i][1]);
      out += ',';
      put_uint(out, row[i][2]);
      out += ']';
    }
    out += ']';
  }
  out += "],\"frames\":";
  put_byte_lists(out, a.frames);
  out += ",\"object_index_frames\":";
  put_byte_lists(out, a.object_index_frames);
  out += ',';
  write_objects(out, a.objects);
  out += ",\"binding_hash\":";
  put_str(out, a.binding_hash);
  out += ',';
  write_levels(out, "levels", a.levels);
  out += ',';
  write_levels(out, "clips", a.clips);
  out += ",\"resources\":[";
  for (std::size_t i = 0; i < a.resources.size(); ++i) {
    const auto& r = a.resources[i];
    if (i) out += ',';
    out += "{\"id\":";
    put_str(out, r.id);
    out += ",\"mime\":";
    put_str(out, r.mime);
    out += ",\"dataB64\":";
    put_str(out, r.data_b64);
    out += '}';
  }
  out += "],\"screens\":[";
  for (std::size_t i = 0; i < a.screens.size(); ++i) {
    const auto& s = a.screens[i];
    if (i) out += ',';
    out += "{\"id\":";
    put_str(out, s.id);
    out += ",\"width\":";
    put_uint(out, s.width);
    out += ",\"height\":";
    put_uint(out, s.height);
    out += ",\"files\":[";
    for (std::size_t k = 0; k < s.files.size(); ++k) {
      const auto& f = s.files[k];
      if (k) out += ',';
      out += "{\"path\":";
      put_str(out, f.path);
      out += ",\"data_b64\":";
      put_str(out, f.data_b64);
      out += ",\"sha256\":";
      put_str(out, f.sha256);
      out += '}';
    }
    out += "]}";
  }
  out += "],\"entry_level\":";
  put_opt_str(out, a.entry_level);
  out += ",\"universe_targets\":[";
  for (std::size_t i = 0; i < a.universe_targets.size(); ++i) {
    if (i) out += ',';
    out += '[';
    put_uint(out, a.universe_targets[i].universe);
    out += ',';
    put_str(out, a.universe_targets[i].address);
    out += ']';
  }
  out += "],\"compatible_products\":[";
  for (std::size_t i = 0; i < a.compatible_products.size(); ++i) {
    if (i) out += ',';
    put_str(out, a.compatible_products[i]);
  }
  out += "],\"required_topology\":";
  if (a.required_topology) {
    out += "{\"tileCount\":";
    put_uint(out, a.required_topology->tile_count);
    out += ",\"portsNeeded\":";
    put_uint(out, a.required_topology->ports_needed);
    out += ",\"maxTilesPerPort\":";
    put_uint(out, a.required_topology->max_tiles_per_port);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"step_channel_base\":";
  put_uint(out, a.step_channel_base);
  out += ",\"step_channels_per_tile\":";
  put_uint(out, a.step_channels_per_tile);
  // The key appears only for a port other than 0; a document without it means 0.
  if (a.rx_port != 0) {
    out += ",\"rx_port\":";
    put_uint(out, a.rx_port);
  }
  out += ",\"layout\":";
  put_str(out, a.layout);
  out += '}';
  return out;
}

// Building comes first, so if artifact_json throws, nothing has been written to the path.
void write_artifact(const Artifact& artifact, const std::filesystem::path& path) {
  std::string bytes = artifact_json(artifact);
  fsx::atomic_write(path, bytes);
}

}  // namespace tavik::artifact
