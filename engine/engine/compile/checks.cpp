// Per-level checks of a compile: coordinates inside the grid, the layers
// requirement, audio inside the level's frames, component placements; the
// level's summary and the warnings about likely authoring faults.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "common/json_read.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/cell_map.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/lower.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::compile {

namespace {

// Frames per second, the factor between frame counts and seconds in the checks below: a timeLimit
// of 10 needs 300 frames, and a step of 15 rests half a second on each cell.
constexpr std::uint32_t kFps = 30;
constexpr float kEliminateDwell = 1.0f;
// Both dwell limits are in seconds and compared with step / kFps. A TRAP step of 12 gives exactly
// 0.4 and passes, while 11 gives about 0.37 and is warned of; for ELIMINATE the border lies at
// step 30.
constexpr float kTrapDwell = 0.4f;
// Length of a level that writes no totalFrames: 60 frames, or 2 seconds. Animations and frame
// events can still lengthen it in total_frames.
constexpr std::uint32_t kDefaultFrames = 60;

std::uint64_t key(std::uint32_t x, std::uint32_t y) {
  // x fills the upper 32 bits and y the lower, so two positions never share a key: (1,2) gives
  // 4294967298. The cast has to come before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  return (static_cast<std::uint64_t>(x) << 32) | y;
}

const char* colour_word(std::string_view element) {
  if (element == "ELIMINATE") return "蓝";
  if (element == "TRAP") return "红";
  return "绿";
}

// Does not return: the throw ends check_level at the first bad position, so the steps after it may
// rely on coordinates inside the grid.
void out_of_grid(const LevelSpec& level, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                 std::uint32_t height) {
  throw Error(fmt::format("关卡「{}」的坐标 ({},{}) 越界（格阵 {}x{}）", level.name, x, y, width,
                          height));
}

void frame_out_of_grid(const LevelSpec& level, std::uint32_t frame, std::uint32_t x,
                       std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  throw Error(fmt::format("关卡「{}」第 {} 帧的坐标 ({},{}) 越界（格阵 {}x{}）", level.name,
                          frame, x, y, width, height));
}

// The objects of a level with declared layers, each counted once by its key
// (its id, else "layer|x|y") with the element it first comes with.
struct DistinctObjects {
  // Objects whose element is none of the three named ones still raise `count`, so it can be larger
  // than the other three together.
  std::uint64_t count = 0, eliminate = 0, trap = 0, safe = 0;
};

// Objects come first and frame cells second, and try_emplace keeps the first kind stored for a
// key. An object without id on layer "a" at (2,3) and a frame cell with id "a|2|3" are therefore
// one object, counted with the element of the former.
DistinctObjects distinct_objects(const LevelSpec& level, std::uint32_t width, std::uint32_t height) {
  // An object without an id is keyed by its layer and position, kept as a
  // number; an id that spells such a key ("layer|x|y") is the same key.
  enum Kind : std::uint32_t { Other, Eliminate, Trap, Safe };
  auto kind_of = [](std::string_view element) {
    if (element == "ELIMINATE") return Eliminate;
    if (element == "TRAP") return Trap;
    if (element == "SAFE") return Safe;
    return Other;
  };
  // std::less<> allows a lookup by string_view without building a string. The nodes of a std::map
  // stay where they are when others are added, which keeps the `cells` pointer below valid as new
  // layers arrive.
  std::map<std::string, CellMap, std::less<>> positions;  // layer → position → kind
  std::unordered_map<std::string_view, Kind> named;        // other keys (views the level's ids)
  auto layer_positions = [&](std::string_view layer) -> CellMap& {
    auto it = positions.find(layer);
    if (it == positions.end()) it = positions.emplace(std::string(layer), CellMap(width, height)).first;
    return it->second;
  };
  auto add_named = [&](std::string_view id, std::string_view element) {
    // The key is split from the right, so a layer name may itself hold bars: "a|b|2|3" is layer
    // "a|b", x 2, y 3.
    const std::size_t bar_y = id.rfind('|');
    // With the last bar at index 0 there is no room for a second one, and bar_y - 1 would wrap
    // round and search the whole id again.
    if (bar_y != std::string_view::npos && bar_y > 0) {
      const std::size_t bar_x = id.rfind('|', bar_y - 1);
      if (bar_x != std::string_view::npos) {
        const auto x = decimal_u32(id.substr(bar_x + 1, bar_y - bar_x - 1));
        const auto y = decimal_u32(id.substr(bar_y + 1));
        // decimal_u32 accepts a number only in its plain spelling, so "a|02|3" is not the position
        // (2,3): it falls through and is kept as an ordinary id.
        if (x && y) {
          layer_positions(id.substr(0, bar_x)).try_emplace(CellMap::key(*x, *y), kind_of(element));
          return;
        }
      }
    }
    named.try_emplace(id, kind_of(element));
  };
  const void* last_layer = nullptr;  // the layer text of the previous object
  CellMap* cells = nullptr;
  for (const auto& o : level.objects) {
    if (o.id) {
      add_named(*o.id, o.element);
      continue;
    }
    // A run of objects with the same layer text reuses the map found for the previous one. A
    // differing identity costs just another lookup by name, which finds the same map for equal
    // text. `!cells` covers the first object, before any map is known.
    if (!cells || o.layer.identity() != last_layer) {
      cells = &layer_positions(o.layer);
      last_layer = o.layer.identity();
    }
    cells->try_emplace(CellMap::key(o.x, o.y), kind_of(o.element));
  }
  // A frame cell without an element is passed over, so it adds no object to the count.
  for (const auto& c : level.frame_cells)
    if (!c.element.empty()) add_named(c.id, c.element);

  DistinctObjects out;
  auto count = [&](std::uint32_t kind) {
    ++out.count;
    out.eliminate += kind == Eliminate;
    out.trap += kind == Trap;
    out.safe += kind == Safe;
  };
  // The two stores share no key, because add_named sends every id spelled as a position to
  // `positions`. Adding up both counts nothing twice.
  for (const auto& [layer, map] : positions) map.for_each([&](std::uint64_t, std::uint32_t kind) { count(kind); });
  for (const auto& [id, kind] : named) count(kind);
  return out;
}

}  // namespace

// Gives the frames of all three event lists in ascending order, each once: sets at 5 and 2 with a
// clear at 5 give 2, 5. total_frames relies on the order when it takes the last entry as the
// largest.
std::vector<std::uint32_t> event_frames(const FrameEvents& events) {
  std::vector<std::uint32_t> frames;
  frames.reserve(events.set.size() + events.clear.size() + events.toggle.size());
  for (const auto& e : events.set) frames.push_back(e.frame);
  for (const auto& e : events.clear) frames.push_back(e.frame);
  for (const auto& e : events.toggle) frames.push_back(e.frame);
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

// Frames count from 0, so the last one used needs a length one greater: totalFrames 60 with an
// animation up to frame 89 gives 90. The sum is done in 64 bits because adding 1 to the largest
// 32-bit frame would wrap to 0; the result is capped at the end.
std::uint32_t total_frames(const LevelSpec& level) {
  std::uint64_t total = level.total_frames.value_or(kDefaultFrames);
  for (const auto& a : level.anims) total = std::max<std::uint64_t>(total, std::uint64_t{a.to} + 1);
  const auto frames = event_frames(level.events);
  if (!frames.empty()) total = std::max<std::uint64_t>(total, std::uint64_t{frames.back()} + 1);
  // The result is at least 1, which check_level needs when it prints frame_count - 1 as the last
  // frame.
  if (total == 0) total = 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

// Replays the set and clear events once per element and counts the set cells that touch, also
// diagonally, a cell of that element lit earlier and left standing. ELIMINATE set at (0,0), (1,0)
// and (2,0) in frames 0, 1 and 2 with no clears gives trail_count 2 and max_lit 3. Toggles take no
// part.
std::vector<SetTrail> detect_set_trails(const LevelSpec& level) {
  std::vector<SetTrail> out;
  const auto& ev = level.events;
  if (ev.set.empty()) return out;
  std::unordered_map<std::uint64_t, std::uint32_t> last;
  std::vector<std::uint32_t> frames;
  auto note = [&](std::uint32_t x, std::uint32_t y, std::uint32_t f) {
    auto [it, fresh] = last.emplace(key(x, y), f);
    // Events need not be listed in frame order, so the latest frame of each cell is kept by
    // comparison and not by position in the list.
    if (!fresh) it->second = std::max(it->second, f);
    frames.push_back(f);
  };
  for (const auto& e : ev.set) note(e.x, e.y, e.frame);
  for (const auto& e : ev.clear) note(e.x, e.y, e.frame);
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());

  for (const char* k : {"ELIMINATE", "TRAP", "SAFE"}) {
    // Each element's replay starts afresh from the level's own cells, so a set beside one of these
    // counts as well.
    std::unordered_map<std::uint64_t, std::string> lit;
    for (const auto& c : level.cells) lit[key(c.x, c.y)] = c.element;
    std::uint64_t trail = 0, max_lit = 0;
    for (std::uint32_t f : frames) {
      std::vector<CellXY> added, cleared;
      for (const auto& e : ev.set)
        if (e.frame == f && e.element == k) added.push_back({e.x, e.y});
      for (const auto& e : ev.clear)
        if (e.frame == f) cleared.push_back({e.x, e.y});
      // A neighbour cleared in the same frame is a cell that moved on and left nothing behind, so
      // it is no trail: setting (1,0) while clearing (0,0) is not counted.
      auto is_cleared = [&](std::uint64_t q) {
        return std::any_of(cleared.begin(), cleared.end(),
                           [&](const CellXY& c) { return key(c[0], c[1]) == q; });
      };
      for (const auto& p : added) {
        bool neighbour = false;
        for (int dx = -1; dx <= 1 && !neighbour; ++dx) {
          for (int dy = -1; dy <= 1 && !neighbour; ++dy) {
            if (dx == 0 && dy == 0) continue;
            // Worked out in signed 64 bits so that a step left of x 0 gives -1 and is skipped,
            // where an unsigned value would wrap to the far edge.
            const std::int64_t qx = std::int64_t{p[0]} + dx, qy = std::int64_t{p[1]} + dy;
            if (qx < 0 || qy < 0 || qx > UINT32_MAX || qy > UINT32_MAX) continue;
            const auto q = key(static_cast<std::uint32_t>(qx), static_cast<std::uint32_t>(qy));
            auto it = lit.find(q);
            if (it == lit.end() || it->second != k || is_cleared(q)) continue;
            auto l = last.find(q);
            // A neighbour that is set or cleared again in a later frame does not stay as it is, so
            // it does not count as left standing.
            if (l != last.end() && l->second > f) continue;
            neighbour = true;
          }
        }
        if (neighbour) ++trail;
      }
      // Lit only after the counting above, so cells set together in one frame, such as a block
      // drawn at once, are not taken as each other's trail. Clears follow the sets: a cell with
      // both in one frame ends up dark.
      for (const auto& p : added) lit[key(p[0], p[1])] = k;
      for (const auto& c : cleared) lit.erase(key(c[0], c[1]));
      std::uint64_t n = 0;
      for (const auto& [pos, element] : lit)
        if (element == k) ++n;
      max_lit = std::max(max_lit, n);
    }
    // A single touching set is ordinary drawing; two are needed, which is three cells in a row
    // when none was lit before.
    if (trail >= 2) out.push_back(SetTrail{k, trail, max_lit});
  }
  return out;
}

// Faults that make the level unusable throw, the others append to the report, and the level's
// summary is added last. run_compile changes report.levels.back() after writing a level, so a
// level that passes must add exactly one summary. Warnings appended before a throw remain in the
// report.
void check_level(const LevelSpec& level, std::uint32_t width, std::uint32_t height,
                 bool layers_required, CompileReport& report) {
  const std::string& name = level.name;
  // A block that was not read is the cause of whatever else is said of the
  // level (an empty level): it is said first.
  auto unread_block = [](const std::string& w) { return text::starts_with(w, kUnreadBlockWarning); };
  for (const auto& w : level.warnings)
    if (unread_block(w)) {
      report.warnings.push_back(fmt::format("{}：{}", name, w));
      // back() is the line pushed just above, so both lists carry the same words.
      report.editor_notes.push_back(report.warnings.back());
    }
  // 1. Cells and objects inside the grid.
  for (const auto& c : level.cells)
    if (c.x >= width || c.y >= height) out_of_grid(level, c.x, c.y, width, height);
  // Positions count from 0: in a grid 7 wide, x 6 is the last column and 7 is refused.
  for (const auto& o : level.objects)
    if (o.x >= width || o.y >= height) out_of_grid(level, o.x, o.y, width, height);
  // 2. Per-frame cells, then the frame events.
  for (const auto& c : level.frame_cells)
    if (c.x >= width || c.y >= height) frame_out_of_grid(level, c.frame, c.x, c.y, width, height);
  for (const auto& e : level.events.set)
    if (e.x >= width || e.y >= height) frame_out_of_grid(level, e.frame, e.x, e.y, width, height);
  for (const auto* list : {&level.events.clear, &level.events.toggle})
    for (const auto& e : *list)
      if (e.x >= width || e.y >= height) frame_out_of_grid(level, e.frame, e.x, e.y, width, height);

  // 3. Layers. A level with nothing placed has nothing to put on them.
  const bool placed = !level.cells.empty() || !level.assets.empty() || !level.objects.empty() ||
                      !level.anims.empty() || !level.events.set.empty() || !level.events.clear.empty() ||
                      !level.events.toggle.empty() || !level.frame_cells.empty();
  if (level.layers.empty()) {
    if (layers_required && placed) {
      throw Error(fmt::format(
          "关卡「{}」没有声明 `layers`：图层必须显式写（层从哪来、谁盖谁都要看得见）。\n写法：`\"layers\": "
          "[ {{ \"name\": \"底纹\" }}, {{ \"name\": \"玩法\" }} ]`，每条 objects / frames.cells / "
          "animations 带 `layer`；\n或者在编辑器里保存一次（保存会自动补全 layers）。\n迁移老工程：`qvx "
          "compile <工程> --legacy` 可临时放宽。",
          name));
    }
    // A level with nothing placed has no layers to declare.
    if (placed)
      report.warnings.push_back(fmt::format(
          "关卡「{}」没有声明 `layers`：已按能力自动分层（装饰/安全/消灭/陷阱/组合）。建议显式写出层 —— "
          "在编辑器里保存一次会自动补上。",
          name));
  }

  // 4. Counts and total frames.
  LevelSummary summary;
  summary.name = name;
  summary.frame_count = total_frames(level);
  auto count = [&](std::string_view element) {
    if (element == "ELIMINATE") ++summary.eliminate_count;
    else if (element == "TRAP") ++summary.trap_count;
    else if (element == "SAFE") ++summary.safe_count;
  };
  // With declared layers, objects and frame cells are counted by distinct key; without them only
  // level.cells are counted, one for each entry.
  if (!level.layers.empty()) {
    const DistinctObjects objects = distinct_objects(level, width, height);
    summary.object_count = objects.count;
    summary.eliminate_count = objects.eliminate;
    summary.trap_count = objects.trap;
    summary.safe_count = objects.safe;
  } else {
    summary.object_count = level.cells.size();
    for (const auto& c : level.cells) count(c.element);
  }
  summary.anim_count = level.anims.size();
  // No audio and an empty list both give 0 here. run_compile replaces the number when
  // compile_level reports stored clips it kept.
  summary.audio_count = level.audio ? level.audio->size() : 0;
  summary.is_transition = level.level_type == "TRANSITION";

  // "totalFrames": 0 is taken as one frame: the level ends as soon as it
  // starts and its end exit (by default a restart) follows every frame.
  if (level.total_frames && *level.total_frames == 0 && summary.frame_count == 1)
    report.warnings.push_back(fmt::format(
        "{}：totalFrames 是 0，按 1 帧算：这一关一开始就播完，每一帧都走一次播完出口（默认本关重开）——"
        "把 totalFrames 写成要播的帧数（每秒 {} 帧，不写时是 {} 帧）",
        name, kFps, kDefaultFrames));

  // 5. Audio inside the level's frames.
  if (level.audio) {
    for (const auto& clip : *level.audio) {
      if (clip.at >= summary.frame_count) {
        throw Error(fmt::format(
            "关卡「{}」音频轨「{}」的 at={} 超出总帧数 {}（第 0..{} 帧）——要么改小 at，要么把 totalFrames 写大",
            name, clip.layer, clip.at, summary.frame_count, summary.frame_count - 1));
      }
    }
  }

  // 6. Empty cells.
  if (!summary.is_transition && level.assets.empty()) {
    // One side is widened before the multiplication, since a 70000x70000 grid has more cells than
    // 32 bits can hold.
    const std::uint64_t cells = std::uint64_t{width} * height;
    // Objects on several layers can share a cell, so there may be more objects than cells; the
    // comparison also keeps the unsigned subtraction below from wrapping.
    if (summary.object_count < cells) {
      report.warnings.push_back(fmt::format("{}：{} 个空格（{}×{}={} 格，摆了 {}）", name,
                                            cells - summary.object_count, width, height, cells,
                                            summary.object_count));
    }
  }

  // 7. The lowering's own warnings, each naming its level.
  for (const auto& w : level.warnings)
    if (!unread_block(w)) report.warnings.push_back(fmt::format("{}：{}", name, w));

  // A time limit the level never reaches: it ends (and restarts or moves
  // on) before the time runs out.
  if (!summary.is_transition) {
    const auto limit = level.params.find("timeLimit");
    // Only a whole number that is not negative is compared; a limit of another type passes without
    // a word here.
    if (limit != level.params.end() && limit->is_number_unsigned()) {
      const std::uint64_t seconds = limit->get<std::uint64_t>();
      // A limit equal to the level's length is accepted: 2 seconds against 60 frames says nothing,
      // 3 seconds needs 90 and warns. A limit of 0 is skipped.
      if (seconds > 0 && seconds * kFps > summary.frame_count) {
        report.warnings.push_back(fmt::format(
            "{}：rule.timeLimit 是 {} 秒，比关卡本身还长（{} 帧 ≈ {:.1f} 秒）：关卡播完就重来或走出口，时限走不到头；把 totalFrames "
            "写到至少 {}，或把 timeLimit 改小",
            name, seconds, summary.frame_count, static_cast<double>(summary.frame_count) / kFps, seconds * kFps));
      }
    }
  }

  // 8. Movement drawn with frames.set.
  for (const auto& t : detect_set_trails(level)) {
    report.warnings.push_back(fmt::format(
        "{}：疑似用 frames.set 一格一格画{}格移动（{} 处，同屏最多会累积到 {} 个）——灯上越走越多（拖尾），"
        "而且每格是新对象、判定追不上；移动请改用 animations（多段接力可画折线/绕圈），故意新增格子可忽略本条",
        name, colour_word(t.element), t.trail_count, t.max_lit));
  }

  // 9. Components do not move.
  if (!level.assets.empty() && !level.anims.empty()) {
    report.warnings.push_back(
        fmt::format("{}：组合元件不会跟着 animations 动（动画只作用于蓝/红/绿格子）", name));
  }

  // 10. Component placements inside the grid.
  for (const auto& a : level.assets) {
    if (a.x >= width || a.y >= height) {
      throw Error(fmt::format("关卡「{}」的组合元件 {} 放在 ({},{})，超出格阵 {}×{}", name, a.asset,
                              a.x, a.y, width, height));
    }
  }

  // 11. Dwell times of moving cells.
  for (const auto& a : level.anims) {
    // An animation that stays in place has no time per cell to judge.
    if (a.dx == 0 && a.dy == 0) continue;
    // `step` is the number of frames spent on each cell: 15 gives 0.5 s, too short for ELIMINATE
    // but long enough for TRAP.
    const float seconds = static_cast<float>(a.step) / static_cast<float>(kFps);
    if (a.element == "ELIMINATE" && seconds < kEliminateDwell) {
      report.warnings.push_back(fmt::format(
          "{}：蓝格每格只停 {:.2f}s（step={}，{}fps），低于 1s 下限——人踩不到；建议 step ≥ {}", name,
          seconds, a.step, kFps, kFps));
    } else if (a.element == "TRAP" && seconds < kTrapDwell) {
      report.warnings.push_back(fmt::format("{}：红格每格只停 {:.2f}s，移动可能看不清（观感下限 {:.1f}s）",
                                            name, seconds, kTrapDwell));
    }
  }

  // 12. Summary.
  report.levels.push_back(std::move(summary));
}

// Counts the stored layers that are neither audio nor named by an automatic id, as those are the
// ones a new layering would lose. Absent or unparsable text, or text without a `layers` array,
// gives no warning.
std::optional<std::string> manual_layer_warning(const LevelSpec& level,
                                                const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  const auto doc = tavik::json::parse_generic(*stored);
  if (doc.is_discarded()) return std::nullopt;
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("layers");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::uint64_t n = 0;
  for (const auto& layer : *it) {
    if (layer.is_object()) {
      auto kind = layer.find("kind");
      if (kind != layer.end() && kind->is_string() && kind->get_ref<const std::string&>() == "audio")
        continue;
      auto id = layer.find("id");
      if (id != layer.end() && id->is_string() && is_auto_layer_id(id->get_ref<const std::string&>()))
        continue;
    }
    // An entry that is no object, or has no string id, is counted as made by hand, so doubt leads
    // to a warning.
    ++n;
  }
  if (n == 0) return std::nullopt;
  return fmt::format(
      "关卡「{}」库里有 {} 个手工图层，但正本还没写 `layers`：本次会按能力重新分层（那些层会丢）。先在编辑器里保存一次"
      "（保存会把图层写进正本），或在正本里补 `layers` + `layer` 字段。",
      level.name, n);
}

// run_compile asks this for a level without declared layers just before compile_level writes it,
// while the stored layers can still be read. Layers read in pieces are counted directly; otherwise
// the whole document is loaded and judged by manual_layer_warning under the same rule.
std::optional<std::string> stored_manual_layer_warning(const LevelSpec& level, store::Pool& db,
                                                       const std::string& level_id) {
  bool found = false;
  if (const auto layers = stored_layers_in_pieces(db, level_id, found)) {
    const auto n = std::count_if(layers->begin(), layers->end(),
                                 [](const FlashLayer& l) { return !is_audio_layer(l) && !is_auto_layer_id(l.id); });
    if (n == 0) return std::nullopt;
    return fmt::format(
        "关卡「{}」库里有 {} 个手工图层，但正本还没写 `layers`：本次会按能力重新分层（那些层会丢）。先在编辑器里保存一次"
        "（保存会把图层写进正本），或在正本里补 `layers` + `layer` 字段。",
        level.name, n);
  }
  if (!found) return std::nullopt;
  std::optional<std::string> stored;
  // A document that cannot be loaded leaves `stored` empty, which yields no warning and lets the
  // compile go on: this text is advice and must not stop it.
  try {
    stored = store::load_frames(db, level_id);
  } catch (const Error&) {
  }
  return manual_layer_warning(level, stored);
}

}  // namespace tavik::compile
