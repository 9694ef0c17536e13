// Compact writer of the artifact document and its level records.
#include "engine/engine/artifact/artifact.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tavik::artifact {

// Modes other than Playback give "score". artifact_json puts this text between quotes without
// escaping it, so it must stay free of quotes and backslashes.
std::string_view judge_text(JudgeMode mode) { return mode == JudgeMode::Playback ? "playback" : "score"; }
std::string_view judge_label(JudgeMode mode) { return mode == JudgeMode::Playback ? "只播放（不判分）" : "判分"; }

namespace {

// Decimal texts of 0..255 with their lengths, for the byte lists that make up
// most of an artifact.
struct ByteTexts {
  // The longest text, "255", has three characters, so the fourth only pads an entry to the fixed
  // four bytes that put_bytes copies. to_chars adds no terminator, so len alone marks where a text
  // ends.
  char text[256][4];
  std::uint8_t len[256];
  ByteTexts() {
    for (int i = 0; i < 256; ++i) {
      auto r = std::to_chars(text[i], text[i] + 4, i);
      len[i] = static_cast<std::uint8_t>(r.ptr - text[i]);
    }
  }
};
// Filled during static initialization and only read afterwards. Do not call these writers from
// static initializers of other source files, as the order between files is not fixed.
const ByteTexts kBytes;

// The largest 64-bit value has 20 digits, so 24 characters are enough and the error code of
// to_chars needs no check.
void put_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Texts from a database row may hold bytes that are no UTF-8; the reader
// refuses those, so they are written as U+FFFD and the artifact reads back.
void put_str(std::string& out, std::string_view s) {
  if (text::is_valid_utf8(s)) json::append_string(out, s);
  else json::append_string(out, text::to_valid_utf8_lossy(s));
}

// An absent text becomes null and an empty one becomes "", so the two stay apart in the document.
void put_opt_str(std::string& out, const std::optional<std::string>& s) {
  if (s) put_str(out, *s);
  else out += "null";
}

// The key is copied without escaping and gets no comma before it: callers pass plain keys and
// place the separator themselves.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// A gain that is not finite could not be read back: refuse it.
void put_gain(std::string& out, float v, std::string_view what) {
  // By now out may hold half a document, so a caller that catches the error must discard the
  // string. The field name in `what` goes into the message.
  if (!std::isfinite(v)) throw Error(fmt::format("音量不是有限数（{}），产物无法写出", what));
  out += json::number_f32(v);
}

void put_bytes(std::string& out, const ByteList& bytes) {
  // Worst case 4 characters per byte plus the brackets.
  std::size_t at = out.size();
  // Grows the string to the worst case first, so the loop can write through a raw pointer without
  // checking for room. For {0, 17, 255} that is 14 characters, of which "[0,17,255]" uses 10, and
  // the rest is cut off at the end.
  out.resize(at + bytes.size() * 4 + 2);
  char* p = out.data() + at;
  *p++ = '[';
  bool first = true;
  for (std::uint8_t b : bytes) {
    if (!first) *p++ = ',';
    first = false;
    // Copying four bytes regardless of the length avoids a variable-size copy. The surplus is
    // overwritten by the next comma or bracket or cut off below, and even after the last byte it
    // stays inside the reserved worst case.
    std::memcpy(p, kBytes.text[b], 4);
    p += kBytes.len[b];
  }
  *p++ = ']';
  // Shrinking a string keeps its capacity, so the slack of this list is there again for the next
  // one.
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// A JSON array of the items, each written by `put_one`.
template <class List, class Put>
void put_list(std::string& out, const List& items, Put put_one) {
  out += '[';
  // The comma goes before each item but the first, so an empty list gives "[]" and no comma
  // trails.
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    put_one(out, item);
  }
  out += ']';
}

// The length of the text put_byte_lists writes for `lists`, and the most
// that writing any one list of them asks for beyond where it starts (put_bytes
// makes room for the longest text a list could have, then gives back the
// rest).
struct ListsText {
  // Starts with the two outer brackets, which is the whole text when there are no lists.
  std::size_t size = 2;
  std::size_t room = 0;
};

// Must match put_bytes and put_list character for character. For {{0, 17, 255}, {}} the size is 2
// brackets + 1 comma + 10 + 2 = 15, and the room is 14, from the first list.
ListsText byte_lists_text(const std::vector<ByteList>& lists) {
  ListsText t;
  // The sizes are unsigned, so 0 - 1 would wrap to a huge number; the empty check for each list
  // below is there for the same reason.
  if (lists.size() > 1) t.size += lists.size() - 1;
  for (const auto& l : lists) {
    std::size_t n = 2 + (l.empty() ? 0 : l.size() - 1);
    for (std::uint8_t b : l) n += kBytes.len[b];
    t.size += n;
    t.room = std::max(t.room, l.size() * 4 + 2);
  }
  return t;
}

void put_byte_lists(std::string& out, const std::vector<ByteList>& lists) {
  // Room is made once, for the text exactly: a string that grows step by
  // step holds its old and new buffers at once at each step, and for the
  // frames of an artifact those are most of its size.
  const ListsText t = byte_lists_text(lists);
  // The room is added because put_bytes may stretch the last list to its worst case, past the end
  // of the final text. Within artifact_json the reserve made up front normally covers this
  // already; level_json starts from an empty string and relies on it.
  if (out.size() + t.size + t.room > out.capacity()) out.reserve(out.size() + t.size + t.room);
  put_list(out, lists, put_bytes);
}

// A size for the whole document's text, taken before it is written: its
// byte lists exactly, its other parts by generous bounds for plain text.
std::size_t artifact_text_bound(const Artifact& a) {
  // The starting 4096 stands in for the fixed keys and the short fields that are not counted one
  // by one. The result is only a reserve: text that needs much escaping may outgrow it, and the
  // string then grows as usual.
  std::size_t total = 4096, room = 0;
  const auto lists = [&](const std::vector<ByteList>& l) {
    const ListsText t = byte_lists_text(l);
    total += t.size;
    // The largest room is kept, not the sum, because each list gives its slack back before the
    // next is written.
    room = std::max(room, t.room);
  };
  const auto text = [&](std::string_view s) { total += s.size() + 8; };
  lists(a.frames);
  lists(a.object_index_frames);
  total += (a.objects.size() + 1) * 160;
  for (const auto* group : {&a.levels, &a.clips})
    for (const auto& l : *group) {
      total += 1024 + l.objects.size() * 160 + l.sounds.size() * 160;
      text(l.id);
      text(l.name);
      if (l.game_params) text(*l.game_params);
      lists(l.frames);
      lists(l.object_index_frames);
      lists(l.part_index_frames);
    }
  for (const auto& r : a.resources) {
    text(r.id);
    text(r.mime);
    text(r.data_b64);
  }
  for (const auto& sc : a.screens)
    for (const auto& f : sc.files) {
      text(f.path);
      text(f.data_b64);
      text(f.sha256);
    }
  total += a.precomputed.size() * 24 + a.universe_targets.size() * 32;
  // A pixel of three values up to 255 takes at most "[255,255,255]", 13 characters, plus a comma,
  // hence 14; the 2 are the brackets of the row.
  for (const auto& row : a.preview_pixels) total += row.size() * 14 + 2;
  for (const auto& c : a.compatible_products) text(c);
  text(a.device_id);
  text(a.universe_ranges);
  text(a.layout);
  text(a.binding_hash);
  return total + room;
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

// No ext at all is written as null, while an ext with nothing set still gives an object with its
// four keys, each null. The two cases therefore read differently.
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

// The score goes through the signed put_int and may be negative; the other whole numbers are
// unsigned. Throws if the gain is not finite.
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

// Keys here are in camel case, unlike most keys at the top of the document. Levels and clips share
// this layout, and level_json gives the same text for a single record.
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
  // write_exit_ext and write_objects write their own key, so only the bare comma is placed before
  // them.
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
  out += ",\"sounds\":";
  put_list(out, l.sounds, put_sound);
  out += '}';
}

}  // namespace

// Appends a "key":value member without braces or comma, so it is valid only inside an object that
// the caller has opened.
void write_exit_ext(std::string& out, std::string_view key, const std::optional<ExitExt>& ext) {
  put_key(out, key);
  put_exit_ext_value(out, ext);
}

void write_objects(std::string& out, const std::vector<ArtifactObject>& objects) {
  put_key(out, "objects");
  put_list(out, objects, put_object);
}

void write_levels(std::string& out, std::string_view key, const std::vector<ArtifactLevel>& levels) {
  put_key(out, key);
  put_list(out, levels, put_level);
}

// Gives the text the level has inside the document, without a key, and throws on a gain that is
// not finite.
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

// Gives the bare value, so an absent ext returns the text null and not an empty string.
std::string exit_ext_json(const std::optional<ExitExt>& ext) {
  std::string out;
  put_exit_ext_value(out, ext);
  return out;
}

// Writes the members in a fixed order, so equal artifacts give equal text. An Error from a gain in
// any object, level or clip leaves through here and the partial text is dropped.
std::string artifact_json(const Artifact& a) {
  std::string out;
  out.reserve(artifact_text_bound(a));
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
  out += ",\"precomputed\":";
  put_list(out, a.precomputed, [](std::string& o, const PrecomputedEntry& e) {
    o += '[';
    put_uint(o, e.tile);
    o += ',';
    put_uint(o, e.universe);
    o += ',';
    put_uint(o, e.channel);
    o += ',';
    put_uint(o, e.channels);
    o += ']';
  });
  out += ",\"preview_pixels\":";
  put_list(out, a.preview_pixels, [](std::string& o, const std::vector<Pixel>& row) {
    // Three nested arrays: the rows, the pixels of a row and the numbers of a pixel.
    put_list(o, row, [](std::string& o2, const Pixel& p) { put_list(o2, p, put_uint); });
  });
  out += ",\"frames\":";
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
  out += ",\"resources\":";
  put_list(out, a.resources, [](std::string& o, const ArtifactResource& r) {
    o += "{\"id\":";
    put_str(o, r.id);
    o += ",\"mime\":";
    put_str(o, r.mime);
    o += ",\"dataB64\":";
    put_str(o, r.data_b64);
    o += '}';
  });
  out += ",\"screens\":";
  put_list(out, a.screens, [](std::string& o, const ArtifactScreen& s) {
    o += "{\"id\":";
    put_str(o, s.id);
    o += ",\"width\":";
    put_uint(o, s.width);
    o += ",\"height\":";
    put_uint(o, s.height);
    o += ",\"files\":";
    put_list(o, s.files, [](std::string& o2, const ArtifactFile& f) {
      o2 += "{\"path\":";
      put_str(o2, f.path);
      o2 += ",\"data_b64\":";
      put_str(o2, f.data_b64);
      o2 += ",\"sha256\":";
      put_str(o2, f.sha256);
      o2 += '}';
    });
    o += '}';
  });
  out += ",\"entry_level\":";
  put_opt_str(out, a.entry_level);
  out += ",\"universe_targets\":";
  put_list(out, a.universe_targets, [](std::string& o, const UniverseTarget& t) {
    o += '[';
    put_uint(o, t.universe);
    o += ',';
    put_str(o, t.address);
    o += ']';
  });
  out += ",\"compatible_products\":";
  put_list(out, a.compatible_products, put_str);
  out += ",\"required_topology\":";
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
  // Port 0 is left out of the document, so a missing rx_port key stands for 0.
  if (a.rx_port != 0) {
    out += ",\"rx_port\":";
    put_uint(out, a.rx_port);
  }
  out += ",\"layout\":";
  put_str(out, a.layout);
  out += '}';
  return out;
}

// The text is complete before the path is touched, so a gain that cannot be written leaves an
// existing file as it was.
void write_artifact(const Artifact& artifact, const std::filesystem::path& path) {
  std::string bytes = artifact_json(artifact);
  fsx::atomic_write(path, bytes);
}

}  // namespace tavik::artifact
