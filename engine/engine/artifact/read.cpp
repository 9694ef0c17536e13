// Strict reader of the artifact document and its records, and the size check
// an artifact from outside goes through before it is played.
#include "engine/engine/artifact/artifact.hpp"

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "engine/dmx-proto/addr.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavik::json {

using namespace tavik::artifact;

// The quoted keys are the document's format, so renaming a member is free but changing a key makes
// older documents read differently. A specialization has to stand above the first code that makes
// the compiler use it, so a new record belongs up here, before the readers below.
template <>
struct Schema<ResetMask> {
  static constexpr const char* name = "struct ResetMask";
  static auto fields() {
    return json::fields(def("lights", &ResetMask::lights), def("score", &ResetMask::score),
                        def("lives", &ResetMask::lives));
  }
};

template <>
struct Schema<ScreenEvent> {
  static constexpr const char* name = "struct ScreenEvent";
  static auto fields() { return json::fields(req("key", &ScreenEvent::key), opt("text", &ScreenEvent::text)); }
};

// Nests two of the records above, the reset mask and the screen event, which are read through
// their own schemas. The key screenEvent is camel case while the member is not.
template <>
struct Schema<ExitExt> {
  static constexpr const char* name = "struct ExitExt";
  static auto fields() {
    return json::fields(opt("reset", &ExitExt::reset), opt("clip", &ExitExt::clip), opt("sfx", &ExitExt::sfx),
                        opt("screenEvent", &ExitExt::screen_event));
  }
};

template <>
struct Schema<ArtifactObject> {
  static constexpr const char* name = "struct ArtifactObject";
  static auto fields() {
    return json::fields(req("slot", &ArtifactObject::slot), opt("cap", &ArtifactObject::cap),
                        def("score", &ArtifactObject::score), opt("soundResourceId", &ArtifactObject::sound_resource_id),
                        def("soundGain", &ArtifactObject::sound_gain), def("partCount", &ArtifactObject::part_count));
  }
};

template <>
struct Schema<ArtifactSound> {
  static constexpr const char* name = "struct ArtifactSound";
  static auto fields() {
    return json::fields(req("startFrame", &ArtifactSound::start_frame), req("endFrame", &ArtifactSound::end_frame),
                        req("resourceId", &ArtifactSound::resource_id), def("offsetMs", &ArtifactSound::offset_ms),
                        def("gain", &ArtifactSound::gain));
  }
};

// One record serves two lists of the artifact, its levels and its clips, so a key added here is
// accepted in both. The three lists of frames are read as they come; their lengths can be judged
// only against the artifact's grid, which check_level does later.
template <>
struct Schema<ArtifactLevel> {
  static constexpr const char* name = "struct ArtifactLevel";
  static auto fields() {
    using L = ArtifactLevel;
    return json::fields(req("id", &L::id), req("name", &L::name), def("levelType", &L::level_type),
                        opt("gameMode", &L::game_mode), opt("gameParams", &L::game_params),
                        opt("nextLevelId", &L::next_level_id), opt("onWinLevelId", &L::on_win_level_id),
                        opt("onLoseLevelId", &L::on_lose_level_id), opt("nextExt", &L::next_ext),
                        opt("onWinExt", &L::on_win_ext), opt("onLoseExt", &L::on_lose_ext), opt("slot", &L::slot),
                        def("frames", &L::frames), def("objectIndexFrames", &L::object_index_frames),
                        def("partIndexFrames", &L::part_index_frames), def("objects", &L::objects),
                        def("sounds", &L::sounds));
  }
};

template <>
struct Schema<RequiredTopology> {
  static constexpr const char* name = "struct RequiredTopology";
  static auto fields() {
    return json::fields(req("tileCount", &RequiredTopology::tile_count),
                        req("portsNeeded", &RequiredTopology::ports_needed),
                        req("maxTilesPerPort", &RequiredTopology::max_tiles_per_port));
  }
};

// The key here is data_b64, while the resource record below spells the same kind of content
// dataB64. Both spellings are part of the format and must not be made alike.
template <>
struct Schema<ArtifactFile> {
  static constexpr const char* name = "struct ArtifactFile";
  static auto fields() {
    return json::fields(req("path", &ArtifactFile::path), req("data_b64", &ArtifactFile::data_b64),
                        def("sha256", &ArtifactFile::sha256));
  }
};

template <>
struct Schema<ArtifactScreen> {
  static constexpr const char* name = "struct ArtifactScreen";
  static auto fields() {
    return json::fields(req("id", &ArtifactScreen::id), def("width", &ArtifactScreen::width),
                        def("height", &ArtifactScreen::height), def("files", &ArtifactScreen::files));
  }
};

template <>
struct Schema<ArtifactResource> {
  static constexpr const char* name = "struct ArtifactResource";
  static auto fields() {
    return json::fields(req("id", &ArtifactResource::id), def("mime", &ArtifactResource::mime),
                        req("dataB64", &ArtifactResource::data_b64));
  }
};

// "score" or "playback"; also an object whose single key is one of them with
// the value null.
template <>
struct Value<JudgeMode> {
  static void read(Reader& r, JudgeMode& out) {
    auto from = [&](std::string_view s) {
      if (s == "score") out = JudgeMode::Score;
      else if (s == "playback") out = JudgeMode::Playback;
      else r.fail(fmt::format("unknown variant `{}`, expected `score` or `playback`", s));
    };
    // The kind is looked at without consuming it, so either branch can still read the value from
    // its start.
    Kind k = r.peek();
    if (k == Kind::String) {
      from(r.read_string_view());
      return;
    }
    if (k == Kind::Object) {
      r.begin_object();
      std::string_view key;
      // An object with no key at all names no variant, so {} is refused as a map where the enum
      // was expected.
      if (!r.next_key(key)) r.fail_value(ReadError::Fault::InvalidType, "invalid type: map", "enum JudgeMode");
      std::string variant(key);
      // The name is judged before its value is read, so an unknown key is reported as an unknown
      // variant whatever follows it.
      from(variant);
      r.read_null();
      // This call does two jobs: it steps past the end of the object and refuses a second key.
      // {"score":null} passes, {"score":null,"playback":null} does not.
      if (r.next_key(key)) r.fail_value(ReadError::Fault::InvalidType, "invalid type: map", "enum JudgeMode");
      return;
    }
    r.invalid_type("enum JudgeMode");
  }
};

// [tile, universe, channel, channels per tile]
template <>
struct Value<PrecomputedEntry> {
  // Reading through a tuple keeps the document's form a plain array, while the code gets named
  // members. Values are matched by position only, so the tuple's order, the array's order and the
  // struct's order have to change together. The tuple's types also set the widths: one byte for
  // the universe and the channels per tile, two for the channel.
  static void read(Reader& r, PrecomputedEntry& out) {
    std::tuple<std::uint32_t, std::uint8_t, std::uint16_t, std::uint8_t> t;
    read_value(r, t);
    out = PrecomputedEntry{std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t)};
  }
};

// [universe, "ip[:port]"]
template <>
struct Value<UniverseTarget> {
  // The address stays text; its form is not looked at here.
  static void read(Reader& r, UniverseTarget& out) {
    std::pair<std::uint8_t, std::string> p;
    read_value(r, p);
    out = UniverseTarget{p.first, std::move(p.second)};
  }
};

// Keys at this top level are snake case, unlike the camel case of the levels, objects and sounds
// inside. The judge, precomputed and universe_targets members go through the hand-written readers
// above, so those must stay before this point.
template <>
struct Schema<Artifact> {
  static constexpr const char* name = "struct Artifact";
  static auto fields() {
    using A = Artifact;
    return json::fields(
        req("device_id", &A::device_id), def("judge", &A::judge), def("version", &A::version),
        req("width", &A::width), req("height", &A::height), req("topology_mode", &A::topology_mode),
        req("universe_ranges", &A::universe_ranges), req("precomputed", &A::precomputed),
        req("preview_pixels", &A::preview_pixels), def("frames", &A::frames),
        def("object_index_frames", &A::object_index_frames), def("objects", &A::objects),
        def("binding_hash", &A::binding_hash), def("levels", &A::levels), def("clips", &A::clips),
        def("resources", &A::resources), def("screens", &A::screens), opt("entry_level", &A::entry_level),
        def("universe_targets", &A::universe_targets), def("compatible_products", &A::compatible_products),
        opt("required_topology", &A::required_topology), req("step_channel_base", &A::step_channel_base),
        req("step_channels_per_tile", &A::step_channels_per_tile), def("rx_port", &A::rx_port),
        req("layout", &A::layout));
  }
};

}  // namespace tavik::json

namespace tavik::artifact {

// The only reader here that also checks sizes. An artifact it returns has frames that match its
// grid and universe ranges that fit, so later code can index a frame by tile.
Artifact read_artifact(std::string_view json_text) {
  Artifact a = json::read<Artifact>(json_text);
  check_artifact(a);
  return a;
}

namespace {

// Stops at the first frame of the wrong length and names it counting from 1. An empty list passes,
// so frames are optional as far as this check goes. The where text is empty for the artifact's own
// frames and names the level or clip otherwise.
void check_frames(const std::vector<ByteList>& frames, std::uint64_t expected, std::string_view where,
                  std::string_view what) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() != expected) {
      throw Error(fmt::format("产物{}第 {} 帧{}长度不对：期望 {} 字节，实际 {}", where, i + 1, what, expected,
                              frames[i].size()));
    }
  }
}

// Colours take three bytes per tile, the two index lists one. On a 7×7 grid that is 147 bytes for
// a colour frame and 49 for an index frame.
void check_level(const ArtifactLevel& l, std::uint64_t tiles, std::string_view kind) {
  std::string where = fmt::format("{}「{}」", kind, l.name);
  check_frames(l.frames, tiles * 3, where, "颜色");
  check_frames(l.object_index_frames, tiles, where, "对象索引");
  check_frames(l.part_index_frames, tiles, where, "部件索引");
}

}  // namespace

// The tile limit has to come first: every expected length below is derived from the tile count,
// and that count is narrowed to 32 bits when the ranges are parsed.
void check_artifact(const Artifact& a) {
  // Widened before multiplying. In 32 bits a grid of 65536×65536 would wrap to 0 tiles and slip
  // under the limit.
  const std::uint64_t tiles = std::uint64_t{a.width} * a.height;
  if (tiles > kMaxTiles) {
    throw Error(fmt::format("产物格阵过大：{}×{}（最多 {} 块地砖）", a.width, a.height, kMaxTiles));
  }
  check_frames(a.frames, tiles * 3, "", "颜色");
  check_frames(a.object_index_frames, tiles, "", "对象索引");
  for (const auto& l : a.levels) check_level(l, tiles, "关卡");
  for (const auto& c : a.clips) check_level(c, tiles, "片段");
  // The player bakes the artifact's ranges from channel 1 with 3 channels per
  // tile: each range must hold tiles and fit one 512-channel universe.
  const auto ranges = addr::parse_universe_ranges(a.universe_ranges, static_cast<std::uint32_t>(tiles));
  for (const auto& r : ranges) {
    // A range that ends before it starts holds no tile.
    if (r.end < r.start) continue;
    // Both ends belong to the range, hence the + 1. Tiles 0 to 169 are 170 tiles and 510 channels,
    // which fits; one tile more needs 513 and is refused. The skip above also protects this line,
    // since the unsigned subtraction would wrap to a huge number for a reversed range.
    const std::uint64_t channels = (std::uint64_t{r.end} - r.start + 1) * 3;
    if (channels > 512) {
      // The + 1 turns the indexes back into the numbers counted from 1 that universe_ranges_text
      // writes, so the message matches the artifact's own text.
      throw Error(fmt::format("产物 universe 段 {}-{} 需要 {} 个通道，超出 512 通道", std::uint64_t{r.start} + 1,
                              std::uint64_t{r.end} + 1, channels));
    }
  }
}

// Frame lengths are not checked in this or the following text readers, because a level read alone
// comes without a grid. They are measured once it is part of an artifact that goes through
// check_artifact.
ArtifactLevel read_level_text(std::string_view json_text) { return json::read<ArtifactLevel>(json_text); }

std::vector<ArtifactLevel> read_levels_text(std::string_view json_text) {
  return json::read<std::vector<ArtifactLevel>>(json_text);
}

std::vector<ArtifactObject> read_objects_text(std::string_view json_text) {
  return json::read<std::vector<ArtifactObject>>(json_text);
}

std::vector<ArtifactSound> read_sounds_text(std::string_view json_text) {
  return json::read<std::vector<ArtifactSound>>(json_text);
}

std::optional<ExitExt> read_exit_ext_text(std::string_view json_text) {
  return json::read<std::optional<ExitExt>>(json_text);
}

// Despite its name it gives a list. Arguments that are no object, a missing key and a null all
// give nullopt, while an empty array gives an empty list, so a caller can tell "not given" from
// "given as none".
std::optional<std::vector<ArtifactLevel>> level_from_json(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return json::from_value<std::vector<ArtifactLevel>>(*it);
}

// Takes the value itself, not the arguments around it, so a caller has to deal with a missing key
// before the call.
std::vector<ArtifactObject> object_from_json(const nlohmann::json& value) {
  return json::from_value<std::vector<ArtifactObject>>(value);
}

std::vector<ArtifactSound> sound_from_json(const nlohmann::json& value) {
  return json::from_value<std::vector<ArtifactSound>>(value);
}

std::optional<ExitExt> exit_ext_from_json(const nlohmann::json& value) {
  return json::from_value<std::optional<ExitExt>>(value);
}

namespace {
// Reads one value at the reader's current place, which lets a caller that is walking a larger
// document hand over a single member. The braces start the result from its default values.
template <class T>
T read_at(json::Reader& r) {
  T out{};
  json::read_into(r, out);
  return out;
}

// Gives the position of a key in the record's field table. The comparison is exact: a sound has
// "startFrame" but not "start_frame". The number holds only as long as the table keeps its order,
// so code that stores or switches on it must follow a reordering.
template <class T>
std::optional<std::size_t> field_of(std::string_view key) {
  const auto& fields = json::detail::RecordInfo<T>::get().fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
  }
  return std::nullopt;
}
}  // namespace

// These give read_at a plain name for each type, since the template itself is visible only in this
// file. A new record that others read in place needs its own line here.
std::vector<ArtifactLevel> read_levels(json::Reader& r) { return read_at<std::vector<ArtifactLevel>>(r); }
std::vector<ArtifactObject> read_objects(json::Reader& r) { return read_at<std::vector<ArtifactObject>>(r); }
std::vector<ArtifactSound> read_sounds(json::Reader& r) { return read_at<std::vector<ArtifactSound>>(r); }
std::optional<ExitExt> read_exit_ext(json::Reader& r) { return read_at<std::optional<ExitExt>>(r); }
ResetMask read_reset_mask(json::Reader& r) { return read_at<ResetMask>(r); }
ScreenEvent read_screen_event(json::Reader& r) { return read_at<ScreenEvent>(r); }
JudgeMode read_judge_mode(json::Reader& r) { return read_at<JudgeMode>(r); }
std::optional<RequiredTopology> read_required_topology(json::Reader& r) {
  return read_at<std::optional<RequiredTopology>>(r);
}
std::vector<ArtifactScreen> read_screens(json::Reader& r) { return read_at<std::vector<ArtifactScreen>>(r); }
std::vector<ArtifactFile> read_files(json::Reader& r) { return read_at<std::vector<ArtifactFile>>(r); }
std::vector<ArtifactResource> read_resources(json::Reader& r) { return read_at<std::vector<ArtifactResource>>(r); }

// An unknown key gives nullopt, and 0 is a real answer for the first field, so test whether there
// is a value, not whether the number is zero.
std::optional<std::size_t> level_field(std::string_view key) { return field_of<ArtifactLevel>(key); }
std::optional<std::size_t> object_field(std::string_view key) { return field_of<ArtifactObject>(key); }
std::optional<std::size_t> sound_field(std::string_view key) { return field_of<ArtifactSound>(key); }
std::optional<std::size_t> exit_ext_field(std::string_view key) { return field_of<ExitExt>(key); }
std::optional<std::size_t> reset_mask_field(std::string_view key) { return field_of<ResetMask>(key); }
std::optional<std::size_t> screen_event_field(std::string_view key) { return field_of<ScreenEvent>(key); }
std::optional<std::size_t> resource_field(std::string_view key) { return field_of<ArtifactResource>(key); }

// Blanks around the kind and the case of its letters do not matter: " Show " becomes "show" and
// matches. An empty or unknown kind gives false.
bool is_playback_kind(std::string_view work_kind) {
  std::string k(text::trim(work_kind));
  for (char& c : k) {
    // Only A to Z are changed, by hand, so the result does not depend on the locale and the bytes
    // of other UTF-8 characters stay whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k == "standby" || k == "show" || k == "fx";
}

}  // namespace tavik::artifact
