#include "engine/engine/compile/records.hpp"

#include "common/json_read.hpp"

#include <nlohmann/json.hpp>

namespace tavik::json {

using namespace tavik::compile;

namespace {

// `params`: an object whose values are any JSON values.
void read_params(Reader& r, nlohmann::json& out) {
  if (r.peek() != Kind::Object) r.invalid_type("a map");
  r.read_json(out);
}

// [x, y] pairs of frame events: "a tuple of size 2" in their messages.
void read_xy_tuples(Reader& r, std::vector<CellXY>& out) {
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
  static void read(Reader& r, RawFrameSetCell& out) {
    std::tuple<std::uint32_t, std::uint32_t, std::string> t;
    read_value(r, t);
    out.x = std::get<0>(t);
    out.y = std::get<1>(t);
    out.element = std::move(std::get<2>(t));
  }
};

template <>
struct Schema<RawLayer> {
  static constexpr const char* name = "struct RawLayer";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(opt("id", &RawLayer::id), req("name", &RawLayer::name),
                        opt("visible", &RawLayer::visible), opt("locked", &RawLayer::locked),
                        opt("kind", &RawLayer::kind));
  }
};

template <>
struct Schema<RawAnim> {
  static constexpr const char* name = "struct RawAnim";
  static auto fields() {
    return json::fields(opt("element", &RawAnim::element), opt("layer", &RawAnim::layer),
                        req("from", &RawAnim::from), req("to", &RawAnim::to),
                        opt("move", &RawAnim::move), def("step", &RawAnim::step));
  }
};

template <>
struct Schema<RawFrameSet> {
  static constexpr const char* name = "struct RawFrameSet";
  static auto fields() {
    return json::fields(req("at", &RawFrameSet::at), def("cells", &RawFrameSet::cells));
  }
};

template <>
struct Schema<RawFrameCells> {
  static constexpr const char* name = "struct RawFrameCells";
  static auto fields() {
    return json::fields(req("at", &RawFrameCells::at),
                        def("cells", &RawFrameCells::cells).with(read_xy_tuples));
  }
};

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

template <>
struct Schema<RawScreen> {
  static constexpr const char* name = "struct RawScreen";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(req("key", &RawScreen::key),
                        opt("text", &RawScreen::text).seq_required());
  }
};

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

template <>
struct Schema<RawAsset> {
  static constexpr const char* name = "struct RawAsset";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() { return json::fields(req("parts", &RawAsset::parts)); }
};

}  // namespace tavik::json

namespace tavik::compile {

RawLevel read_raw_level(std::string_view block) { return json::read<RawLevel>(block); }

RawAsset read_raw_asset(std::string_view block) { return json::read<RawAsset>(block); }

}  // namespace tavik::compile
