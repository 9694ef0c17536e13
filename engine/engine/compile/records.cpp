/*
 * Maps the JSON blocks of a master text onto the Raw structs and turns read faults into messages a
 * designer can act on. read_raw_level and read_raw_asset start a read; the Schema specializations
 * name the keys of each struct, and nested ones are reached through the members' types. When the
 * reader throws, with_key_and_values takes the path and the expected type from the error and adds
 * the place and the permitted values. The name in each Schema is also the key into record_example,
 * so the two must change together. C++ requires the specializations to be declared before the
 * reads that use them.
 */
#include "engine/engine/compile/records.hpp"

#include "common/json_read.hpp"

#include <nlohmann/json.hpp>

namespace tavik::json {

using namespace tavik::compile;

namespace {

// `params`: an object whose values are any JSON values.
void read_params(Reader& r, nlohmann::json& out) {
  // read_json takes any JSON value, so the kind has to be tested first; without this line
  // "params": [1, 2] would be accepted.
  if (r.peek() != Kind::Object) r.invalid_type("a map");
  r.read_json(out);
}

// [x, y] pairs of frame events: "a tuple of size 2" in their messages.
void read_xy_tuples(Reader& r, std::vector<CellXY>& out) {
  // Reads into pairs first and converts afterwards, so [[1, 2], [3, 4]] becomes two CellXY. out is
  // emptied once the read has succeeded, which keeps earlier cells from staying in front of the
  // new ones.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  read_value(r, pairs);
  out.clear();
  out.reserve(pairs.size());
  for (const auto& [x, y] : pairs) out.push_back({x, y});
}

}  // namespace

// [x, y, element] of frames.set.
template <>
struct Value<RawFrameSetCell> {
  // Takes the cell by position: [0, 0, "蓝"] gives x 0, y 0 and element 蓝. out is filled after the
  // whole tuple has been read, so a fault in the third value leaves it as it was.
  static void read(Reader& r, RawFrameSetCell& out) {
    std::tuple<std::uint32_t, std::uint32_t, std::string> t;
    read_value(r, t);
    out.x = std::get<0>(t);
    out.y = std::get<1>(t);
    out.element = std::move(std::get<2>(t));
  }
};

// The strings are JSON keys and the pointers are the members they fill. name is the one required
// key, and a key outside the list is refused, so a misspelt visible is reported and not dropped.
template <>
struct Schema<RawLayer> {
  // record_example compares this text whole. A name with no row there costs the message its
  // example and leaves the general wording for an object.
  static constexpr const char* name = "struct RawLayer";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(opt("id", &RawLayer::id), req("name", &RawLayer::name),
                        opt("visible", &RawLayer::visible), opt("locked", &RawLayer::locked),
                        opt("kind", &RawLayer::kind));
  }
};

// from and to must be given, while step goes through def and may be left out. Unlike RawLayer,
// this schema declares no unknown member and leaves extra keys to the reader's default.
template <>
struct Schema<RawAnim> {
  static constexpr const char* name = "struct RawAnim";
  static auto fields() {
    return json::fields(opt("element", &RawAnim::element), opt("layer", &RawAnim::layer),
                        req("from", &RawAnim::from), req("to", &RawAnim::to),
                        opt("move", &RawAnim::move), def("step", &RawAnim::step));
  }
};

// at is required and cells may be left out. The entries are triples, read by
// Value<RawFrameSetCell> above.
template <>
struct Schema<RawFrameSet> {
  static constexpr const char* name = "struct RawFrameSet";
  static auto fields() {
    return json::fields(req("at", &RawFrameSet::at), def("cells", &RawFrameSet::cells));
  }
};

// Entries carry no element here, so [0, 0] is complete. The reader given to with applies to this
// key alone.
template <>
struct Schema<RawFrameCells> {
  static constexpr const char* name = "struct RawFrameCells";
  static auto fields() {
    return json::fields(req("at", &RawFrameCells::at),
                        def("cells", &RawFrameCells::cells).with(read_xy_tuples));
  }
};

// frame is the sole required key. JSON keys are in camel case and members in snake case, as in
// easeAmount and ease_amount, so a new field needs both spellings.
template <>
struct Schema<RawCell> {
  static constexpr const char* name = "struct RawCell";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(
        opt("layer", &RawCell::layer), req("frame", &RawCell::frame), opt("id", &RawCell::id),
        opt("x", &RawCell::x), opt("y", &RawCell::y), opt("ref", &RawCell::ref),
        opt("rgb", &RawCell::rgb), opt("easing", &RawCell::easing),
        opt("easeAmount", &RawCell::ease_amount), opt("rotation", &RawCell::rotation),
        opt("scaleX", &RawCell::scale_x), opt("scaleY", &RawCell::scale_y),
        opt("alpha", &RawCell::alpha), opt("rotations", &RawCell::rotations),
        opt("visible", &RawCell::visible), opt("path", &RawCell::path),
        opt("params", &RawCell::params).with(read_params));
  }
};

template <>
struct Schema<RawFrames> {
  static constexpr const char* name = "struct RawFrames";
  static auto fields() {
    return json::fields(def("set", &RawFrames::set),
                        def("clear", &RawFrames::clear),
                        def("toggle", &RawFrames::toggle),
                        def("cells", &RawFrames::cells));
  }
};

// No key is required in the object form, not even element or asset. An object that names neither
// gets through this read, and code that uses a RawObject has to expect that.
template <>
struct Schema<RawObject> {
  static constexpr const char* name = "struct RawObject";
  static auto fields() {
    return json::fields(opt("element", &RawObject::element).seq_required(),
                        opt("asset", &RawObject::asset).seq_required(),
                        opt("at", &RawObject::at).seq_required(),
                        opt("pattern", &RawObject::pattern).seq_required(),
                        opt("rgb", &RawObject::rgb).seq_required(),
                        opt("layer", &RawObject::layer), opt("id", &RawObject::id),
                        opt("params", &RawObject::params).with(read_params));
  }
};

// resource, clip and name all fill the same member: they are three spellings of one value, not
// three settings.
template <>
struct Schema<RawAudio> {
  static constexpr const char* name = "struct RawAudio";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(opt("resource", &RawAudio::resource).alias("clip").alias("name").aliases_first(),
                        opt("file", &RawAudio::file), opt("layer", &RawAudio::layer),
                        opt("at", &RawAudio::at), opt("offsetMs", &RawAudio::offset_ms),
                        opt("gain", &RawAudio::gain), opt("mute", &RawAudio::mute));
  }
};

template <>
struct Schema<RawReset> {
  static constexpr const char* name = "struct RawReset";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(opt("lights", &RawReset::lights).seq_required(),
                        opt("score", &RawReset::score).seq_required(),
                        opt("lives", &RawReset::lives).seq_required());
  }
};

// key alone is enough, since text is optional.
template <>
struct Schema<RawScreen> {
  static constexpr const char* name = "struct RawScreen";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(req("key", &RawScreen::key),
                        opt("text", &RawScreen::text).seq_required());
  }
};

// The form of a win or lose value, as in {"win": {"to": "@next"}}. screenEvent is a second
// spelling of screen and fills the same member.
template <>
struct Schema<RawExitCfg> {
  static constexpr const char* name = "struct RawExitCfg";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(opt("to", &RawExitCfg::to).seq_required(),
                        opt("reset", &RawExitCfg::reset).seq_required(),
                        opt("clip", &RawExitCfg::clip).seq_required(),
                        opt("sfx", &RawExitCfg::sfx).seq_required(),
                        opt("screen", &RawExitCfg::screen).alias("screenEvent").seq_required());
  }
};

template <>
struct Schema<RawExit> {
  static constexpr const char* name = "struct RawExit";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(opt("end", &RawExit::end).seq_required(),
                        opt("win", &RawExit::win).seq_required(),
                        opt("lose", &RawExit::lose).seq_required());
  }
};

// Any subset of the rules may be given, as in the example further down with timeLimit and maxLives
// alone.
template <>
struct Schema<RawRule> {
  static constexpr const char* name = "struct RawRule";
  static auto fields() {
    return json::fields(opt("mode", &RawRule::mode).seq_required(),
                        opt("timeLimit", &RawRule::time_limit).seq_required(),
                        opt("lives", &RawRule::lives).seq_required(),
                        opt("maxLives", &RawRule::max_lives).seq_required(),
                        opt("eliminateScore", &RawRule::eliminate_score).seq_required(),
                        opt("trapScore", &RawRule::trap_score).seq_required(),
                        opt("safeScore", &RawRule::safe_score).seq_required(),
                        opt("trapDisappear", &RawRule::trap_disappear).seq_required(),
                        opt("winBonus", &RawRule::win_bonus).seq_required(),
                        opt("moveReward", &RawRule::move_reward).seq_required(),
                        opt("targetScore", &RawRule::target_score).seq_required(),
                        opt("loseOnMissCount", &RawRule::lose_on_miss_count).seq_required(),
                        opt("winCondition", &RawRule::win_condition).seq_required(),
                        opt("failMode", &RawRule::fail_mode).seq_required());
  }
};

template <>
struct Schema<RawFlow> {
  static constexpr const char* name = "struct RawFlow";
  static auto fields() { return json::fields(opt("speed", &RawFlow::speed).seq_required()); }
};

// No key is required in the object form, so {} is a readable level and a missing grid is not
// reported here. Unknown keys are refused at this depth, but what may stand inside rule, flow or
// an object is decided by their own schemas. type is a second spelling of levelType.
template <>
struct Schema<RawLevel> {
  static constexpr const char* name = "struct RawLevel";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(opt("id", &RawLevel::id), opt("grid", &RawLevel::grid).seq_required(),
                        opt("levelType", &RawLevel::level_type).alias("type"),
                        opt("slot", &RawLevel::slot), opt("exit", &RawLevel::exit),
                        opt("rule", &RawLevel::rule).seq_required(),
                        def("layers", &RawLevel::layers), def("objects", &RawLevel::objects),
                        def("animations", &RawLevel::animations),
                        opt("totalFrames", &RawLevel::total_frames).seq_required(),
                        opt("frames", &RawLevel::frames), opt("palette", &RawLevel::palette),
                        opt("flow", &RawLevel::flow), opt("audio", &RawLevel::audio),
                        opt("layout", &RawLevel::layout));
  }
};

template <>
struct Schema<RawAssetPart> {
  static constexpr const char* name = "struct RawAssetPart";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(req("element", &RawAssetPart::element), opt("at", &RawAssetPart::at));
  }
};

// The one key is required, so {} fails here, unlike for a level.
template <>
struct Schema<RawAsset> {
  static constexpr const char* name = "struct RawAsset";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() { return json::fields(req("parts", &RawAsset::parts)); }
};

}  // namespace tavik::json

namespace tavik::compile {

namespace {

// What a record of the master text looks like, for the key that holds one.
std::string_view record_example(std::string_view record) {
  // Names are compared whole, which keeps struct RawAsset apart from struct RawAssetPart. The
  // table is static, so the views handed out stay valid after the call. A new Schema needs a row
  // here to get an example in its messages.
  static constexpr std::pair<std::string_view, std::string_view> kExamples[] = {
      {"struct RawLevel", R"({"grid": [7, 7], "objects": [...]})"},
      {"struct RawAsset", R"({"parts": [{"element": "蓝", "at": [0, 0]}]})"},
      {"struct RawAssetPart", R"({"element": "蓝", "at": [0, 0]})"},
      {"struct RawLayer", R"({"name": "玩法"})"},
      {"struct RawAnim", R"({"layer": "玩法", "from": 0, "to": 90, "move": [1, 0], "step": 30})"},
      {"struct RawFrames", R"({"set": [...], "clear": [...], "toggle": [...], "cells": [...]})"},
      {"struct RawFrameSet", R"({"at": 30, "cells": [[0, 0, "蓝"]]})"},
      {"struct RawFrameCells", R"({"at": 30, "cells": [[0, 0]]})"},
      {"struct RawCell", R"({"layer": "玩法", "frame": 0, "x": 0, "y": 0})"},
      {"struct RawObject", R"({"element": "蓝", "at": [[0, 0]]})"},
      {"struct RawAudio", R"({"resource": "背景乐", "at": 0})"},
      {"struct RawExit", R"({"win": {"to": "@next"}, "lose": {"to": "@loop"}})"},
      {"struct RawExitCfg", R"({"to": "@next"})"},
      {"struct RawReset", R"({"lights": true, "score": false, "lives": false})"},
      {"struct RawScreen", R"({"key": "ending", "text": "…"})"},
      {"struct RawRule", R"({"timeLimit": 30, "maxLives": 3})"},
      {"struct RawFlow", R"({"speed": 1})"},
  };
  for (const auto& [name, example] : kExamples)
    if (record == name) return example;
  return {};
}

// The values a reader's "expected …" text allows, as a designer reads it.
std::string allowed_values(std::string_view expected) {
  // Record names are handled first because they can carry a tail: "struct RawExitCfg with 5
  // elements" is cut at " with " and looked up as "struct RawExitCfg". Without a tail, find gives
  // npos and substr keeps the whole text.
  if (expected.starts_with("struct ")) {
    const auto with = expected.find(" with ");
    const std::string_view example = record_example(expected.substr(0, with));
    return example.empty() ? std::string("一个对象 { … }") : "一个对象，如 " + std::string(example);
  }
  // Rows match the whole expected text. If the reader's wording changes, the row is missed and the
  // message goes out without a hint.
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"u8", "0 到 255 的整数"},
      {"u16", "0 到 65535 的整数，不带小数点"},
      {"u32", "0 到 4294967295 的整数，不带小数点"},
      {"u64", "不小于 0 的整数，不带小数点"},
      {"i32", "-2147483648 到 2147483647 的整数，不带小数点"},
      {"i64", "整数，不带小数点"},
      {"f32", "一个数"},
      {"f64", "一个数"},
      {"a number", "一个数"},
      {"a string", "带双引号的文字"},
      {"a boolean", "true 或 false"},
      {"a sequence", "一个数组 [ … ]"},
      {"a map", "一个对象 { … }"},
  };
  for (const auto& [kind, text] : kKinds)
    if (expected == kind) return std::string(text);
  // What follows the prefix is the count, so "a tuple of size 3" becomes "3 个值的数组 [ … ]".
  for (std::string_view prefix : {"an array of length ", "a tuple of size "})
    if (expected.starts_with(prefix)) return std::string(expected.substr(prefix.size())) + " 个值的数组 [ … ]";
  // An unknown text yields an empty string, which makes with_key_and_values leave the reader's
  // message as it is.
  return {};
}

// "`objects` 第 1 个的 `rgb` 第 2 个值": the place of a fault, counted from 1.
std::string place_text(const std::vector<json::ReadError::Step>& path) {
  // For the path objects, 0, rgb, 1 the text grows by "`objects` ", "第 1 个", "的 `rgb` " and "第 2
  // 个", and "值" closes it.
  std::string out;
  for (const auto& step : path) {
    // A step with an empty key is a place in an array. Its index counts from 0, hence the + 1.
    if (step.key.empty()) {
      out += "第 " + std::to_string(step.index + 1) + " 个";
    } else {
      // 的 ties a key to what holds it, so the first key goes without.
      if (!out.empty()) out += "的 ";
      out += "`" + step.key + "` ";
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Added just when the path ends at an array place. A path that ends in a key has lost its
  // trailing blank by now, so its last character is the backquote that with_key_and_values tests
  // for.
  if (!path.empty() && path.back().key.empty()) out += "值";
  return out;
}

// A reader's message about a value of the wrong kind, size or range names
// internal types ("expected u8", "expected struct RawExitCfg"): the key
// that holds the value and what it may be are said after it.
Error with_key_and_values(const json::ReadError& e, std::string_view whole) {
  // A fault of kind Other is not about what a value may be, so there are no permitted values to
  // add.
  if (e.fault() == json::ReadError::Fault::Other) return Error(e.message());
  const std::string allowed = allowed_values(e.expected());
  // Also guards allowed.front() below, which must not be called on an empty string.
  if (allowed.empty()) return Error(e.message());
  // An empty path means the fault lies with the block as a whole, such as a bare number where the
  // object should be; whole then names the place.
  const std::string place = e.path().empty() ? std::string(whole) : place_text(e.path());
  // Spaces set code and numbers apart from the words around them.
  const bool code_before = place.ends_with('`');
  // The UTF-8 bytes of Chinese text are 0x80 or above. The cast is needed where char is signed,
  // since such bytes would be negative there and count as Latin.
  const bool latin_after = static_cast<unsigned char>(allowed.front()) < 0x80;
  // With u8 expected at objects, 0, rgb, 1 the added part reads "（`objects` 第 1 个的 `rgb` 第 2 个值要写
  // 0 到 255 的整数）": no blank after 值, one before the digit.
  return Error(e.message() + "（" + place + (code_before ? " " : "") + "要写" + (latin_after ? " " : "") + allowed + "）");
}

}  // namespace

// Parses one level block. A ReadError leaves as an Error that carries text alone, so code that
// needs the path or the kind of fault has to use it inside this catch.
RawLevel read_raw_level(std::string_view block) {
  try {
    return json::read<RawLevel>(block);
  } catch (const json::ReadError& e) {
    throw with_key_and_values(e, "整个代码块");
  }
}

// Works as read_raw_level does, with RawAsset at the root, so a fault in a part is placed by a
// path that starts at parts.
RawAsset read_raw_asset(std::string_view block) {
  try {
    return json::read<RawAsset>(block);
  } catch (const json::ReadError& e) {
    throw with_key_and_values(e, "整个代码块");
  }
}

}  // namespace tavik::compile
