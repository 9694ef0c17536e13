/*
 * Turns the raw form of one level, as read from the master text, into a checked LevelSpec.
 * lower_level drives the steps: layers come first, because placements, animations and per-frame
 * cells resolve their layer references against them. Placement rules then fill a shared Placed
 * state that holds two views: one cell per position, where the last rule wins, and on declared
 * layers a list of objects, where the first use of an id wins. Refused input throws an Error,
 * mostly naming the level, while input that is merely ignored or overridden adds a line to the
 * spec's warnings.
 */
#include "engine/engine/compile/lower.hpp"

#include "common/error.hpp"
#include "common/sys.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/cell_map.hpp"
#include "engine/engine/project/library.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>
#include <unordered_set>

#include <algorithm>
#include <cmath>

namespace tavik::compile {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The trimmed text, or none when absent or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::uint64_t pos_key(std::uint32_t x, std::uint32_t y) { return CellMap::key(x, y); }

[[noreturn]] void frame_limit_error(std::string_view level, std::string_view what,
                                    std::uint64_t value) {
  throw Error(fmt::format(
      "关卡「{}」{}({}) 超过上限：帧号必须小于 {}（关卡最长 4 小时，按每秒 30 帧计）", level,
      what, value, kMaxLevelFrames));
}

// Frame numbers count from 0, so the limit itself is refused here, while lower_level accepts a
// totalFrames equal to it.
void check_frame(std::string_view level, std::string_view what, std::uint32_t frame) {
  if (frame >= kMaxLevelFrames) frame_limit_error(level, what, frame);
}

enum class Pattern { All, Checker, Border, Diagonal };

std::optional<Pattern> pattern_kind(std::string_view name) {
  if (name == "all") return Pattern::All;
  if (name == "checkerboard") return Pattern::Checker;
  if (name == "border") return Pattern::Border;
  if (name == "diagonal") return Pattern::Diagonal;
  return std::nullopt;
}

// The pattern's kind, after its name and its size are checked.
Pattern checked_pattern(std::string_view pattern, std::uint32_t width, std::uint32_t height) {
  const auto kind = pattern_kind(pattern);
  if (!kind) {
    throw Error(fmt::format("pattern「{}」不支持（可用：all/checkerboard/border/diagonal）", pattern));
  }
  // Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits and pass the limit.
  const std::uint64_t area = static_cast<std::uint64_t>(width) * height;
  if (area > kMaxPatternCells) {
    throw Error(fmt::format("pattern「{}」要铺满 {}×{} 的格子，超过上限 {} 格", pattern, width,
                            height, kMaxPatternCells));
  }
  return *kind;
}

// Calls `each(x, y)` for the cells of a pattern, row by row.
template <class F>
void for_each_pattern_cell(Pattern kind, std::uint32_t width, std::uint32_t height, F&& each) {
  switch (kind) {
    case Pattern::All:
      for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) each(x, y);
      break;
    case Pattern::Checker:
      // Odd rows start one cell to the right. A 3×3 grid gives (0,0) (2,0) (1,1) (0,2) (2,2).
      for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = y % 2; x < width; x += 2) each(x, y);
      break;
    case Pattern::Border:
      for (std::uint32_t y = 0; y < height; ++y) {
        // A grid one row high meets this test once, so its cells are not given twice as top and
        // bottom.
        if (y == 0 || y == height - 1) {
          for (std::uint32_t x = 0; x < width; ++x) each(x, y);
        } else {
          each(0u, y);
          // In a grid one column wide the left and right edge are the same cell, which is given
          // once.
          if (width > 1) each(width - 1, y);
        }
      }
      break;
    case Pattern::Diagonal:
      // Stops at the shorter side: a 5×3 grid gives (0,0), (1,1) and (2,2).
      for (std::uint32_t i = 0; i < width && i < height; ++i) each(i, i);
      break;
  }
}

// How many cells a pattern covers (0 for a pattern that will be refused).
std::uint64_t pattern_size(std::string_view pattern, const std::optional<CellXY>& grid) {
  // Used to size containers before the rules are checked, so it returns 0 where checked_pattern
  // would throw. Its formulas have to agree with for_each_pattern_cell, or the room reserved is
  // wrong.
  const auto kind = pattern_kind(pattern);
  if (!kind || !grid) return 0;
  const std::uint64_t w = (*grid)[0], h = (*grid)[1];
  if (w == 0 || h == 0 || w * h > kMaxPatternCells) return 0;
  switch (*kind) {
    case Pattern::All: return w * h;
    // Rounded up because (0,0) is covered: 3×3 gives 5, and 3×2 gives 3.
    case Pattern::Checker: return (w * h + 1) / 2;
    // The four corners lie on two edges each and are taken off once: 4×3 gives 2 × 7 - 4 = 10.
    // With a side of 1 each cell is border, and the formula would give 8 for 5×1.
    case Pattern::Border: return w == 1 || h == 1 ? w * h : 2 * (w + h) - 4;
    case Pattern::Diagonal: return std::min(w, h);
  }
  return 0;
}

// An element name of a level, read by parse_element; a refusal names the
// level.
std::string level_element(std::string_view level, std::string_view raw) {
  try {
    return parse_element(raw);
  } catch (const Error& e) {
    throw Error(fmt::format("关卡「{}」的 {}", level, e.message()));
  }
}

// The pattern of a rule on the level's grid, checked.
Pattern level_pattern(std::string_view level, const std::string& pattern,
                      const std::optional<CellXY>& grid) {
  // Callers read raw.grid without a test of their own after this returns, so a missing grid has to
  // be refused here. A zero side counts as missing.
  if (!grid || (*grid)[0] == 0 || (*grid)[1] == 0) {
    throw Error(fmt::format("关卡「{}」用了 pattern「{}」，但没写 grid（图案需要知道尺寸）", level,
                            pattern));
  }
  try {
    return checked_pattern(pattern, (*grid)[0], (*grid)[1]);
  } catch (const Error& e) {
    throw Error(fmt::format("关卡「{}」的 {}", level, e.message()));
  }
}

std::string replaced_warning(const std::vector<CellXY>& replaced) {
  std::string list;
  // Lists six cells at most; the number in front counts them all.
  for (std::size_t i = 0; i < replaced.size() && i < 6; ++i) {
    if (i) list += ' ';
    list += fmt::format("({},{})", replaced[i][0], replaced[i][1]);
  }
  return fmt::format("{} 个格子被后写的规则覆盖（{}）", replaced.size(), list);
}

std::string cell_list(const std::vector<CellXY>& cells) {
  std::string list;
  for (std::size_t i = 0; i < cells.size() && i < 6; ++i) {
    if (i) list += ' ';
    list += fmt::format("({},{})", cells[i][0], cells[i][1]);
  }
  return list;
}

// The ids one declared layer gives its objects: an object without an id of
// its own is known by the id of its cell ("i_md_…_x_y"), here its position.
// An explicit id that spells a cell's id names that same position.
class LayerIds {
public:
  // The prefix comes from CellIds, the same class that builds the cell ids, so as_cell recognises
  // exactly the spelling that md_cell_id gives.
  LayerIds(std::string_view layer_id, const std::optional<CellXY>& grid)
      : prefix_(CellIds(layer_id).prefix()), cells_(grid ? CellMap((*grid)[0], (*grid)[1]) : CellMap()) {}
  void reserve(std::size_t objects) { cells_.reserve(objects); }
  // True the first time the layer meets the object.
  bool first(const ObjectSpec& o) {
    if (!o.id) return cells_.insert(CellMap::key(o.x, o.y));
    const std::string& id = *o.id;
    // An explicit id spelled like the id of cell (3,4) collides with an object without an id on
    // (3,4), wherever the explicit one is placed.
    if (auto cell = as_cell(id)) return cells_.insert(*cell);
    // Stores a view, not a copy, so the objects must stay unchanged while the layer's ids are in
    // use.
    return named_.insert(id).second;
  }

private:
  std::optional<std::uint64_t> as_cell(std::string_view id) const {
    // The id must go on after the prefix; the prefix alone is a plain name.
    if (id.size() <= prefix_.size() || id.compare(0, prefix_.size(), prefix_) != 0) return std::nullopt;
    id.remove_prefix(prefix_.size());
    // What follows the prefix splits at its first underscore: "3_4" gives x 3 and y 4. If either
    // part is not a number, the id is treated as a plain name.
    const std::size_t cut = id.find('_');
    if (cut == std::string_view::npos) return std::nullopt;
    const auto x = decimal_u32(id.substr(0, cut));
    const auto y = decimal_u32(id.substr(cut + 1));
    if (!x || !y) return std::nullopt;
    return CellMap::key(*x, *y);
  }

  std::string prefix_;
  CellMap cells_;
  std::unordered_set<std::string_view> named_;  // views the objects' ids
};

// On declared layers an object is known by its id (the rule's, else the one
// its layer and cell give): a later placement of an id the layer already
// has is dropped when the layer is compiled, so the earlier one shows. Those
// placements leave the replaced-cells list and are returned.
std::vector<CellXY> dropped_placements(const std::vector<ObjectSpec>& objects,
                                       const std::optional<CellXY>& grid, std::vector<CellXY>& replaced) {
  // The objects of each layer, counted first: each layer's positions are
  // sized once.
  std::map<std::string_view, std::size_t> counts;
  {
    const void* last_layer = nullptr;  // the layer text of the previous object
    std::size_t* count = nullptr;
    for (const auto& o : objects) {
      // Objects placed by one rule share one layer text, so an unchanged identity saves a map
      // lookup. Equal texts from different rules still meet in the map, which compares by content.
      // The pointer kept in between stays valid because std::map does not move its values on
      // insertion.
      if (!count || o.layer.identity() != last_layer) {
        count = &counts[o.layer];
        last_layer = o.layer.identity();
      }
      ++*count;
    }
  }
  std::vector<CellXY> dropped;
  std::map<std::string_view, LayerIds> seen;  // layer → the ids met on it
  const void* last_layer = nullptr;
  LayerIds* ids = nullptr;
  for (const auto& o : objects) {
    if (!ids || o.layer.identity() != last_layer) {
      // Keyed by layer, so the same id or cell on two layers is no repeat.
      auto [it, fresh] = seen.try_emplace(o.layer, o.layer, grid);
      if (fresh) it->second.reserve(counts[o.layer]);
      ids = &it->second;
      last_layer = o.layer.identity();
    }
    // Records where the later placement would have stood; for a repeated explicit id that can be
    // another cell than the first one's.
    if (!ids->first(o)) dropped.push_back(CellXY{o.x, o.y});
  }
  // Without declared layers `objects` is empty, so such a level returns here with `replaced`
  // untouched.
  if (dropped.empty() || replaced.empty()) return dropped;
  // Each dropped placement takes the earliest remaining entry of its cell
  // out of the replaced list.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> where;  // cell → its entries, in order
  // Filled from the back so that back() is the earliest entry: entries 0 and 3 of one cell are
  // stored as 3, 0, and 0 is taken first.
  for (std::size_t i = replaced.size(); i-- > 0;) where[pos_key(replaced[i][0], replaced[i][1])].push_back(i);
  std::vector<bool> gone(replaced.size(), false);
  for (const auto& d : dropped) {
    auto it = where.find(pos_key(d[0], d[1]));
    // A placement dropped for a repeated explicit id may stand on a cell that was never placed
    // twice, and then has no entry to take out.
    if (it == where.end() || it->second.empty()) continue;
    gone[it->second.back()] = true;
    it->second.pop_back();
  }
  // Closes the gaps in place, so the remaining cells keep their order in the warning.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < replaced.size(); ++i)
    if (!gone[i]) replaced[kept++] = replaced[i];
  replaced.resize(kept);
  return dropped;
}

std::vector<LayerSpec> lower_layers(const std::vector<RawLayer>& raw, std::string_view level) {
  std::vector<LayerSpec> layers;
  std::unordered_set<std::string> names, ids;
  std::size_t number = 0;
  for (const auto& entry : raw) {
    ++number;
    // Audio entries make no layer but are still counted, so the number in an error is the entry's
    // place in the written list. A level whose layers are all audio ends up with an empty list and
    // is handled as one without declared layers.
    if (entry.kind && text::trim(*entry.kind) == "audio") continue;
    std::string name = trimmed(entry.name);
    if (name.empty()) {
      throw Error(fmt::format("关卡「{}」第 {} 个图层缺少 name", level, number));
    }
    if (!names.insert(name).second) {
      throw Error(fmt::format("关卡「{}」图层名重复：「{}」", level, name));
    }
    // The default id comes from the name through layer_key, which can map two names to one key: "a
    // b" and "a_b" both give "L_md_a_b". The test below then refuses the second, and an explicit
    // id resolves it.
    std::string id = non_blank(entry.id).value_or("L_md_" + layer_key(name));
    if (!ids.insert(id).second) {
      throw Error(fmt::format("关卡「{}」图层 id 重复：「{}」", level, id));
    }
    layers.push_back(LayerSpec{std::move(id), std::move(name), entry.visible.value_or(true),
                               entry.locked.value_or(false)});
  }
  return layers;
}

// The running state of the placement rules of one level.
struct Placed {
  std::vector<CellSpec> cells;    // one per position, first-placement order
  std::vector<CellXY> replaced;   // positions placed again on one layer key
  CellMap at;                     // position → cells index
  std::map<std::string, CellMap, std::less<>> placed;  // layer key → positions placed on it
  CellMap no_positions;           // sized to the grid
  std::vector<AssetPlacement> assets;
  std::vector<ObjectSpec> objects;

  // Places an element at (x, y); `layer` is the positions of its layer key.
  void place(std::uint32_t x, std::uint32_t y, const SharedText& element, CellMap& layer) {
    // Two maps answer two questions. `layer` tells whether this layer key already has the
    // position, which makes it a replaced cell; `at` finds the one entry the position has across
    // all layers. TRAP and then SAFE on (1,1) of one layer leave a single SAFE cell and one
    // replaced entry; on two layers the cell is SAFE as well, but nothing is reported.
    const std::uint64_t k = pos_key(x, y);
    if (!layer.insert(k)) replaced.push_back({x, y});
    // The index is the size before the push, which is where a new cell lands. A cell placed again
    // keeps its place in the order and only changes its element.
    const auto [index, fresh] = at.try_emplace(k, static_cast<std::uint32_t>(cells.size()));
    if (fresh) {
      cells.push_back(CellSpec{x, y, element});
    } else {
      cells[*index].element = element;
    }
  }
};

// Room for the cells and objects the rules place: each large vector is
// made once instead of growing by doubling (which leaves up to half of it
// unused). Rules that will be refused count nothing.
void reserve_placements(const RawLevel& raw, bool explicit_layers, Placed& out) {
  // Estimates by the same choices lower_objects makes, but without throwing, so that errors come
  // from the real pass with their own messages. A change to how a rule picks its cells belongs in
  // both.
  std::uint64_t objects = 0, cells = 0;
  for (const auto& rule : raw.objects) {
    std::uint64_t n = 0;
    const bool asset = non_blank(rule.asset).has_value();
    if (rule.at) n = rule.at->size();
    else if (asset || !rule.element) n = 0;
    else if (is_decoration(*rule.element)) n = rule.pattern ? pattern_size(*rule.pattern, raw.grid) : 0;
    else n = pattern_size(rule.pattern.value_or("all"), raw.grid);
    objects += n;
    // Assets become objects but do not enter `cells`.
    if (!asset) cells += n;
  }
  if (raw.grid) {
    // A position has one cell however often it is placed: two "all" rules on a 4×4 grid count 32
    // objects but 16 cells. This bounds only the reservation; positions outside the grid can still
    // make the vector grow.
    cells = std::min<std::uint64_t>(cells, std::uint64_t{(*raw.grid)[0]} * (*raw.grid)[1]);
    // Kept empty and copied for each new layer key, so every map starts out sized to the grid.
    out.no_positions = CellMap((*raw.grid)[0], (*raw.grid)[1]);
    out.at = out.no_positions;
  }
  out.cells.reserve(cells);
  out.at.reserve(cells);
  if (explicit_layers) {
    out.objects.reserve(objects);
    // Has to follow reserve, when data() points at the buffer the objects will be written to.
    sys::advise_huge_pages(out.objects.data(), out.objects.capacity() * sizeof(ObjectSpec));
  }
}

void lower_objects(const RawLevel& raw, const std::vector<LayerSpec>& layers,
                   std::string_view level, Placed& out) {
  const bool explicit_layers = !layers.empty();
  reserve_placements(raw, explicit_layers, out);
  for (const auto& rule : raw.objects) {
    // Left at its default without declared layers, so all rules share one layer key and any
    // position placed twice counts as replaced.
    SharedText layer_id;
    if (explicit_layers) {
      auto layer = non_blank(rule.layer);
      if (!layer) {
        throw Error(fmt::format(
            "关卡「{}」写了 `layers`（显式图层模式），objects 每条都必须写 `layer`", level));
      }
      // Gives the layer's id whether the rule wrote an id or a name, so both spellings lead to the
      // same positions.
      layer_id = resolve_layer(layers, *layer, level);
    }
    // The texts of the rule, made once and shared by the objects it places.
    const SharedOptText rule_id(rule.id);
    auto add_object = [&](const SharedText& element, const SharedOptText& id,
                          const std::optional<nlohmann::json>& params, std::uint32_t x, std::uint32_t y) {
      // Only levels with declared layers have objects; the others are described by `cells` and
      // `assets` alone.
      if (!explicit_layers) return;
      out.objects.push_back(ObjectSpec{layer_id, element, id, params, x, y});
    };
    // The positions of the rule's layer key, with room for `n` more.
    auto layer_cells = [&](std::size_t n) -> CellMap& {
      // The reference returned stays valid while other layers are added, since std::map does not
      // move its values. Several rules can fill one layer, so the room asked for is what it holds
      // plus `n`.
      auto it = out.placed.find(layer_id.str());
      if (it == out.placed.end()) it = out.placed.emplace(layer_id.str(), out.no_positions).first;
      it->second.reserve(it->second.size() + n);
      return it->second;
    };

    if (auto asset = non_blank(rule.asset)) {
      if (rule.pattern) {
        throw Error(fmt::format("关卡「{}」的组合元件「{}」不支持 pattern，请用 at 逐个坐标写",
                                level, *asset));
      }
      if (!rule.at) {
        throw Error(fmt::format("关卡「{}」的组合元件「{}」必须写 at（如 \"at\": [[3,3]]）",
                                level, *asset));
      }
      const SharedText element("asset:" + *asset);
      for (const auto& c : *rule.at) {
        // Assets bypass Placed::place, so one set on an occupied position does not overwrite the
        // cell and gives no replaced entry. On declared layers a repeat is still caught by its id
        // in dropped_placements.
        out.assets.push_back(AssetPlacement{*asset, c[0], c[1]});
        add_object(element, rule_id, rule.params, c[0], c[1]);
      }
      continue;
    }

    if (!rule.element) {
      throw Error(fmt::format("关卡「{}」的摆放规则缺少 element（或 asset）", level));
    }

    if (is_decoration(*rule.element)) {
      if (!rule.rgb) {
        throw Error(fmt::format(
            "关卡「{}」的装饰格（STATIC）必须写 rgb，如 \"rgb\": [150, 161, 141]", level));
      }
      if (!rule.at && !rule.pattern) {
        throw Error(fmt::format("关卡「{}」的装饰格（STATIC）必须写 at 或 pattern", level));
      }
      const SharedText element(static_element_id(*rule.rgb));
      // May be 0 for a pattern or grid that level_pattern refuses a few lines below; the
      // reservation just comes first.
      const std::size_t n = rule.at ? rule.at->size() : pattern_size(*rule.pattern, raw.grid);
      // The layer's positions are looked up once, when the lambda is made, and not again for each
      // cell.
      auto place = [&, &cells = layer_cells(n)](std::uint32_t x, std::uint32_t y) {
        out.place(x, y, element, cells);
        add_object(element, rule_id, std::nullopt, x, y);
      };
      // `at` wins when a rule writes both `at` and a pattern.
      if (rule.at) {
        for (const auto& c : *rule.at) place(c[0], c[1]);
      } else {
        const Pattern kind = level_pattern(level, *rule.pattern, raw.grid);
        for_each_pattern_cell(kind, (*raw.grid)[0], (*raw.grid)[1], place);
      }
      continue;
    }

    const SharedText element(level_element(level, *rule.element));
    if (rule.at) {
      CellMap& cells = layer_cells(rule.at->size());
      for (const auto& c : *rule.at) {
        out.place(c[0], c[1], element, cells);
        add_object(element, rule_id, std::nullopt, c[0], c[1]);
      }
    } else {
      const std::string pattern = rule.pattern.value_or("all");
      const Pattern kind = level_pattern(level, pattern, raw.grid);
      CellMap& cells = layer_cells(pattern_size(pattern, raw.grid));
      // Objects from a pattern get no id, even if the rule has one, and are known by their cells.
      // Under one shared id LayerIds would accept the first and drop all the others.
      const SharedOptText none;
      for_each_pattern_cell(kind, (*raw.grid)[0], (*raw.grid)[1], [&](std::uint32_t x, std::uint32_t y) {
        out.place(x, y, element, cells);
        add_object(element, none, std::nullopt, x, y);
      });
    }
  }
}

std::vector<Anim> lower_anims(const std::vector<RawAnim>& raw,
                              const std::vector<LayerSpec>& layers, std::string_view level) {
  std::vector<Anim> anims;
  for (const auto& seg : raw) {
    Anim a;
    if (auto element = non_blank(seg.element)) a.element = level_element(level, *element);
    if (auto layer = non_blank(seg.layer)) a.layer = resolve_layer(layers, *layer, level);
    // One of the two is enough, but both may be given and are then both kept.
    if (a.element.empty() && !a.layer) {
      throw Error(fmt::format("关卡「{}」的动画缺少 element 或 layer（二选一）", level));
    }
    if (seg.from > seg.to) {
      throw Error(fmt::format("关卡「{}」动画 from({}) > to({})", level, seg.from, seg.to));
    }
    if (seg.step == 0) throw Error(fmt::format("关卡「{}」动画 step 不能是 0", level));
    // Checking `to` covers `from` as well, since the test above has made sure that `from` is not
    // larger.
    check_frame(level, "动画 to", seg.to);
    a.from = seg.from;
    a.to = seg.to;
    if (seg.move) {
      a.dx = (*seg.move)[0];
      a.dy = (*seg.move)[1];
    }
    a.step = seg.step;
    anims.push_back(std::move(a));
  }
  return anims;
}

std::string lower_level_type(const std::optional<std::string>& raw, std::string_view level) {
  if (!raw) return "NORMAL";
  // Case and outer blanks do not matter: " Transition " is accepted, and a blank type counts as
  // NORMAL.
  const std::string t = text::to_upper(text::trim(*raw));
  if (t.empty() || t == "NORMAL" || t == "普通") return "NORMAL";
  if (t == "TRANSITION" || t == "转场" || t == "转场片段") return "TRANSITION";
  throw Error(fmt::format("关卡「{}」的 type「{}」不支持：只能是 normal / transition", level, t));
}

bool rule_gives_judgement(const RawRule& r) {
  // Any one field counts, whatever its value, so an explicit 0 or false still makes lower_level
  // warn on a transition. max_lives is not among them.
  return r.mode || r.time_limit || r.lives || r.eliminate_score || r.trap_score ||
         r.safe_score || r.trap_disappear || r.win_bonus || r.move_reward ||
         r.win_condition || r.target_score || r.fail_mode || r.lose_on_miss_count;
}

nlohmann::json game_params(const std::optional<RawRule>& rule) {
  // A level without a rule gets the same full set of keys, all at their defaults.
  const RawRule r = rule.value_or(RawRule{});
  nlohmann::json p = nlohmann::json::object();
  p["timeLimit"] = r.time_limit.value_or(0u);
  p["eliminateScore"] = r.eliminate_score.value_or(100);
  p["trapScore"] = r.trap_score.value_or(-50);
  p["safeScore"] = r.safe_score.value_or(0);
  p["trapDisappear"] = r.trap_disappear.value_or(false);
  p["winBonus"] = r.win_bonus.value_or(100);
  p["moveReward"] = r.move_reward.value_or(0.1);
  p["winCondition"] = r.win_condition.value_or("clearAll");
  p["targetScore"] = r.target_score.value_or(0);
  p["failMode"] = r.fail_mode.value_or("timeout");
  p["maxLives"] = r.max_lives.value_or(3u);
  // loseOnMissCount falls back to `lives`, then to 3, while maxLives reads only max_lives. A rule
  // with just lives = 5 gives loseOnMissCount 5 and maxLives 3.
  p["loseOnMissCount"] = r.lose_on_miss_count ? *r.lose_on_miss_count : r.lives.value_or(3u);
  return p;
}

void check_level_id(const std::optional<std::string>& raw, std::string_view level,
                    std::optional<std::string>& out) {
  // A blank id counts as none and is not an error.
  out = non_blank(raw);
  if (!out) return;
  const std::string& id = *out;
  const std::string context = fmt::format("关卡「{}」的 id", level);
  // Counts bytes. For an id that passes the loop below bytes and characters are the same, as it
  // allows only ASCII; 30 three-byte characters make 90 and are refused here for length.
  if (id.size() > 64) {
    throw Error(context, Error(fmt::format("id 太长（上限 64 字符）：{}", id)));
  }
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) throw Error(context, Error(fmt::format("id 只能用字母/数字/下划线/连字符：{}", id)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

std::string parse_element(std::string_view raw) {
  // Maps the accepted spellings to one of three fixed names. STATIC is refused, so a caller that
  // accepts decorations, or wants its own message for them, asks is_decoration first.
  const std::string t = text::to_upper(text::trim(raw));
  if (t == "ELIMINATE" || t == "BLUE" || t == "蓝") return "ELIMINATE";
  if (t == "TRAP" || t == "RED" || t == "红") return "TRAP";
  if (t == "SAFE" || t == "GREEN" || t == "绿") return "SAFE";
  throw Error("element「" + t +
              "」不支持：能力元件只能是 ELIMINATE / TRAP / SAFE；要画无能力的彩色装饰格，写 { "
              "\"element\": \"STATIC\", \"rgb\": [r,g,b], \"at\": [[x,y]] }");
}

bool is_decoration(std::string_view raw) {
  const std::string t = text::to_upper(text::trim(raw));
  return t == "STATIC" || t == "DECO" || t == "装饰" || t == "装饰格";
}

std::string static_element_id(const Rgb& rgb) {
  // The colour is the identity: [150, 161, 141] gives "STATIC:150,161,141", and equal colours
  // share one element id.
  return fmt::format("STATIC:{},{},{}", rgb[0], rgb[1], rgb[2]);
}

std::string layer_key(std::string_view s) {
  // Keeps letters, digits, '_' and '-', turns each white space into '_' and drops the rest: "Top
  // layer (2)" becomes "Top_layer_2". Different inputs can give the same key, as "a.b" and "ab"
  // do, so callers that need unique ids must check for repeats.
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = text::next_code_point(s, pos);
    // Bytes that give no code point are skipped. The loop relies on next_code_point moving `pos`
    // forward in that case too.
    if (!cp) continue;
    if (*cp == U'_' || *cp == U'-' || text::is_alphanumeric(*cp)) {
      text::append_utf8(out, *cp);
    } else if (text::is_white_space(*cp)) {
      out += '_';
    }
  }
  // Text made only of dropped characters still needs a key, since ids are built from it.
  if (out.empty()) out = "layer";
  return out;
}

std::string resolve_layer(const std::vector<LayerSpec>& layers, std::string_view ref,
                          std::string_view level) {
  // Ids are searched through all layers before names. With a layer named "A" first and a later one
  // whose id is "A", the reference "A" means the later one. Callers get an id back in both cases.
  const auto r = text::trim(ref);
  for (const auto& l : layers) {
    if (l.id == r) return l.id;
  }
  for (const auto& l : layers) {
    if (l.name == r) return l.id;
  }
  std::string names;
  for (const auto& l : layers) {
    if (!names.empty()) names += " / ";
    names += l.name;
  }
  if (names.empty()) names = "无";
  throw Error(fmt::format("关卡「{}」引用了不存在的图层「{}」（当前图层：{}）", level, r, names));
}

std::vector<CellXY> expand_pattern(std::string_view pattern, std::uint32_t width,
                                   std::uint32_t height) {
  const Pattern kind = checked_pattern(pattern, width, height);
  std::vector<CellXY> cells;
  for_each_pattern_cell(kind, width, height, [&](std::uint32_t x, std::uint32_t y) { cells.push_back({x, y}); });
  return cells;
}

// ---------------------------------------------------------------------------
// Exits

std::optional<ExitCfg> lower_exit(const std::optional<RawExitCfg>& entry, ExitKind kind) {
  if (!entry) return std::nullopt;
  ExitCfg cfg;
  // Defaults matter only when `reset` is written, and only for the fields it leaves out. A win
  // exit with just lights = true resets lights and lives but keeps the score; without `reset` the
  // spec holds no mask at all.
  if (entry->reset) {
    ResetMask defaults;
    switch (kind) {
      case ExitKind::End: defaults = {false, false, false}; break;
      case ExitKind::Win: defaults = {false, false, true}; break;
      case ExitKind::Lose: defaults = {true, true, true}; break;
    }
    cfg.ext.reset = ResetMask{entry->reset->lights.value_or(defaults.lights),
                              entry->reset->score.value_or(defaults.score),
                              entry->reset->lives.value_or(defaults.lives)};
  }
  cfg.to = non_blank(entry->to);
  cfg.ext.clip = non_blank(entry->clip);
  cfg.ext.sfx = non_blank(entry->sfx);
  if (entry->screen) {
    cfg.ext.screen_event = ScreenEvent{trimmed(entry->screen->key), non_blank(entry->screen->text)};
  }
  // An exit that says nothing counts as not written, so lower_level can test the optional alone. A
  // written `reset` is enough to keep the exit, even with every field false.
  if (!cfg.to && !cfg.ext.clip && !cfg.ext.sfx && !cfg.ext.screen_event && !cfg.ext.reset) {
    return std::nullopt;
  }
  return cfg;
}

ExitSpec lower_exits(const std::optional<RawExit>& exit) {
  ExitSpec spec;
  if (!exit) return spec;
  spec.end = lower_exit(exit->end, ExitKind::End);
  spec.win = lower_exit(exit->win, ExitKind::Win);
  spec.lose = lower_exit(exit->lose, ExitKind::Lose);
  return spec;
}

std::optional<std::string> exit_ext_json(const ExitExt& ext) {
  nlohmann::json j = nlohmann::json::object();
  if (ext.reset) {
    j["reset"] = {{"lights", ext.reset->lights},
                  {"lives", ext.reset->lives},
                  {"score", ext.reset->score}};
  }
  if (ext.clip) j["clip"] = *ext.clip;
  if (ext.sfx) j["sfx"] = *ext.sfx;
  if (ext.screen_event) {
    nlohmann::json ev = nlohmann::json::object();
    ev["key"] = ext.screen_event->key;
    // The text is written as null when absent, so the event has both keys either way.
    ev["text"] = ext.screen_event->text ? nlohmann::json(*ext.screen_event->text)
                                        : nlohmann::json(nullptr);
    j["screenEvent"] = std::move(ev);
  }
  // Nothing to store gives no value instead of an empty object.
  if (j.empty()) return std::nullopt;
  // With the replace handler invalid UTF-8 in a name becomes a replacement character; the default
  // handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// Frame events, audio clips, per-frame cells

FrameEvents lower_frame_events(const RawFrames& frames, std::string_view level) {
  FrameEvents ev;
  for (const auto& entry : frames.set) {
    check_frame(level, "frames.set 的 at", entry.at);
    for (const auto& c : entry.cells) {
      // Asked before level_element, which would refuse STATIC too, but with advice that does not
      // fit frame events.
      if (is_decoration(c.element)) {
        throw Error(fmt::format(
            "关卡「{}」第 {} 帧的 frames.set 不支持装饰格（STATIC）：装饰色请写进 objects "
            "段（装饰格不做逐帧变化）",
            level, entry.at));
      }
      ev.set.push_back(FrameSetEvent{entry.at, c.x, c.y, level_element(level, c.element)});
    }
  }
  for (const auto& entry : frames.clear) {
    check_frame(level, "frames.clear 的 at", entry.at);
    for (const auto& c : entry.cells) ev.clear.push_back(FrameCellEvent{entry.at, c[0], c[1]});
  }
  for (const auto& entry : frames.toggle) {
    check_frame(level, "frames.toggle 的 at", entry.at);
    for (const auto& c : entry.cells) ev.toggle.push_back(FrameCellEvent{entry.at, c[0], c[1]});
  }
  return ev;
}

std::vector<AudioClipSpec> lower_audio(const std::vector<RawAudio>& clips,
                                       std::string_view level) {
  std::vector<AudioClipSpec> out;
  out.reserve(clips.size());
  std::size_t number = 0;
  for (const auto& clip : clips) {
    ++number;
    AudioClipSpec spec;
    spec.key = clip.resource ? trimmed(*clip.resource) : std::string();
    if (auto file = non_blank(clip.file)) {
      // A path typed with backslashes ends up in the same form as one with forward slashes.
      std::replace(file->begin(), file->end(), '\\', '/');
      spec.file = std::move(*file);
    }
    if (spec.key.empty() && !spec.file) {
      throw Error(fmt::format(
          "关卡「{}」audio 第 {} 段没写素材：`resource`（素材名或 res_ 开头的 id）和 "
          "`file`（相对工程目录的路径）至少写一个",
          level, number));
    }
    spec.layer = non_blank(clip.layer).value_or("音频");
    spec.at = clip.at.value_or(0);
    check_frame(level, fmt::format("audio 第 {} 段的 at", number), spec.at);
    spec.offset_ms = clip.offset_ms.value_or(0);
    float gain = clip.gain.value_or(1.0f);
    // Written as a negation so that NaN, which fails every comparison, also becomes 0; `gain < 0`
    // would let it through.
    if (!(gain >= 0.0f)) gain = 0.0f;
    if (gain > 1.0f) gain = 1.0f;
    spec.gain = gain;
    spec.mute = clip.mute.value_or(false);
    out.push_back(std::move(spec));
  }
  // Runs on the finished specs, after the default layer is filled in: a clip without a layer and
  // one on "音频" at the same frame are a clash.
  std::unordered_set<std::string> seen;
  for (const auto& spec : out) {
    std::string key = spec.layer;
    // The separator keeps layer "a1" at frame 2 apart from layer "a" at frame 12, which would both
    // read "a12".
    key += '\0';
    key += std::to_string(spec.at);
    if (!seen.insert(std::move(key)).second) {
      throw Error(fmt::format(
          "关卡「{}」音频轨「{}」第 {} 帧有两段音频：同一轨道同一帧只能有一段（要并排就换个帧号，"
          "或分成两条 layer）",
          level, spec.layer, spec.at));
    }
  }
  return out;
}

std::string md_cell_id(std::string_view layer_id, std::uint32_t x, std::uint32_t y) {
  return CellIds(layer_id)(x, y);
}

// The part of the id that is the same for a whole layer is built once. Layer "L_md_bg" and cell
// (3,4) give "i_md_L_md_bg_3_4".
CellIds::CellIds(std::string_view layer_id) : prefix_("i_md_" + layer_key(layer_id) + "_") {}

std::string CellIds::operator()(std::uint32_t x, std::uint32_t y) const {
  const fmt::format_int xs(x), ys(y);
  std::string id;
  // The extra 1 is for the underscore between x and y, so the appends fit without growing the
  // string.
  id.reserve(prefix_.size() + xs.size() + ys.size() + 1);
  id += prefix_;
  id.append(xs.data(), xs.size());
  id += '_';
  id.append(ys.data(), ys.size());
  return id;
}

std::vector<FrameCellSpec> lower_frame_cells(const std::vector<RawCell>& cells,
                                             const std::vector<LayerSpec>& layers,
                                             std::string_view level) {
  if (layers.empty() && !cells.empty()) {
    throw Error(fmt::format(
        "关卡「{}」用了 frames.cells，但没有写 `layers`（cells 必须挂在显式图层上）", level));
  }
  std::vector<FrameCellSpec> out;
  out.reserve(cells.size());
  for (const auto& c : cells) {
    FrameCellSpec s;
    s.frame = c.frame;
    auto layer = non_blank(c.layer);
    if (!layer) throw Error(fmt::format("关卡「{}」第 {} 帧的 cells 缺少 layer", level, c.frame));
    s.layer = resolve_layer(layers, *layer, level);
    if (!c.x || !c.y) {
      throw Error(fmt::format("关卡「{}」第 {} 帧的 cells 缺少 x / y", level, c.frame));
    }
    check_frame(level, "frames.cells 的 frame", c.frame);
    s.x = *c.x;
    s.y = *c.y;
    // The reference is tried as a decoration, then as an ability element, and what is left is
    // taken as an asset name. Without a reference `element` keeps its default.
    if (auto ref = non_blank(c.ref)) {
      if (is_decoration(*ref)) {
        if (!c.rgb) {
          throw Error(
              fmt::format("关卡「{}」第 {} 帧的 cells 写了 STATIC，但没给 rgb", level, c.frame));
        }
        s.element = static_element_id(*c.rgb);
      } else {
        // The exception serves as the test: parse_element throws for a name it does not know, and
        // the name then becomes an asset reference, with no error raised here.
        try {
          s.element = parse_element(*ref);
        } catch (const Error&) {
          s.element = "asset:" + *ref;
        }
      }
    }
    // The default is the id an object without its own id has at this layer and cell, so changing
    // one scheme without the other would part the two.
    s.id = non_blank(c.id).value_or(md_cell_id(s.layer, s.x, s.y));
    s.easing = c.easing;
    s.ease_amount = c.ease_amount;
    s.rotation = c.rotation;
    s.scale_x = c.scale_x;
    s.scale_y = c.scale_y;
    s.alpha = c.alpha;
    s.rotations = c.rotations;
    s.visible = c.visible;
    s.path = c.path;
    s.params = c.params;
    out.push_back(std::move(s));
  }
  // Stable, so cells of the same frame keep the order they were written in.
  std::stable_sort(out.begin(), out.end(),
                   [](const FrameCellSpec& a, const FrameCellSpec& b) { return a.frame < b.frame; });
  return out;
}

// ---------------------------------------------------------------------------
// The level

LevelSpec lower_level(std::string name, RawLevel raw) {
  LevelSpec spec;
  spec.name = std::move(name);
  const std::string& level = spec.name;

  // 0. Frame count.
  if (raw.total_frames && *raw.total_frames > kMaxLevelFrames) {
    throw Error(fmt::format(
        "关卡「{}」的 totalFrames {} 超过上限 {}（关卡最长 4 小时，按每秒 30 帧计）", level,
        *raw.total_frames, kMaxLevelFrames));
  }

  // 1. Layers.
  spec.layers = lower_layers(raw.layers, level);

  // 2, 3. Placement rules and the replaced-cells warning.
  std::vector<CellXY> replaced;
  {
    // Scoped so that the position maps, which can be as large as the grid for each layer, are
    // freed before the remaining steps.
    Placed placed;
    lower_objects(raw, spec.layers, level, placed);
    spec.cells = std::move(placed.cells);
    spec.assets = std::move(placed.assets);
    spec.objects = std::move(placed.objects);
    replaced = std::move(placed.replaced);
  }
  // Has to run before the replaced warning, because it takes entries out of `replaced`. TRAP
  // written twice on (1,1) of one declared layer without ids enters `replaced` and is then found
  // to repeat an id, so only the second warning names it.
  const std::vector<CellXY> dropped = dropped_placements(spec.objects, raw.grid, replaced);
  if (!replaced.empty()) spec.warnings.push_back(replaced_warning(replaced));
  if (!dropped.empty()) {
    spec.warnings.push_back(fmt::format(
        "{} 处摆放被忽略：同一图层上同一个对象（同一格、或同一个 id）只认先写的那条规则，先写的显示（{}）",
        dropped.size(), cell_list(dropped)));
  }

  // 4. Animations.
  spec.anims = lower_anims(raw.animations, spec.layers, level);

  // 5. Level type.
  spec.level_type = lower_level_type(raw.level_type, level);

  // 6. Slot.
  if (auto slot = non_blank(raw.slot)) {
    spec.slot = library::transition_slot_key(*slot);
  }

  // 7. Level-chain warnings.
  spec.exits = lower_exits(raw.exit);
  // A transition's exits and rule are only warned about; they stay in the spec as written.
  if (spec.level_type == "TRANSITION") {
    if (spec.exits.end || spec.exits.win || spec.exits.lose) {
      spec.warnings.push_back(
          "这是转场片段：不参与关卡链，出口配置不会执行（出口要配在普通关卡上）");
    }
    if (raw.rule && rule_gives_judgement(*raw.rule)) {
      spec.warnings.push_back("转场片段不做判定，rule 会被忽略");
    }
  } else if (raw.exit && raw.exit->win && raw.exit->win->to) {
    // Trimmed like the target that lower_exit stores, so blanks around "@loop" or the level's name
    // do not hide the match.
    const auto to = text::trim(*raw.exit->win->to);
    if (to == "@loop" || to == level) {
      spec.warnings.push_back(
          "「成功」出口指向本关（@loop / 自己）：清完会反复判成功（屏幕事件刷屏、奖励分重复加）。"
          "成功请用 @next / @stop；要「循环继续踩」用「失败」或「播完」出口");
    }
  }

  // 8. Game parameters.
  spec.params = game_params(raw.rule);

  // 9. Frame events.
  if (raw.frames) spec.events = lower_frame_events(*raw.frames, level);

  // 10. Level id.
  check_level_id(raw.id, level, spec.id);

  // 11. Audio clips.
  if (raw.audio) spec.audio = lower_audio(*raw.audio, level);

  // 12. Per-frame cells.
  if (raw.frames) spec.frame_cells = lower_frame_cells(raw.frames->cells, spec.layers, level);

  // 13. Assembly.
  if (raw.layout) {
    const std::string_view layout = text::trim(*raw.layout);
    // "row-major" and a blank layout leave the spec's default in place.
    if (layout == "column-major") spec.layout = "column-major";
    else if (!layout.empty() && layout != "row-major")
      throw Error(fmt::format("关卡「{}」的 layout「{}」不认识：可选 row-major（逐行）/ column-major（逐列）", level,
                              *raw.layout));
  }
  spec.grid = raw.grid;
  spec.total_frames = raw.total_frames;
  spec.palette = std::move(raw.palette);
  if (raw.flow) {
    const double speed = raw.flow->speed.value_or(0.0);
    // The finite test is needed beside the limit: NaN > kMaxFlowSpeed is false and would pass.
    if (!std::isfinite(speed) || speed > kMaxFlowSpeed) {
      throw Error(fmt::format("关卡「{}」的 flow.speed {} 超出范围：每帧最多走 {:.0f} 个调色板颜色", level, speed,
                              kMaxFlowSpeed));
    }
    // Set whenever `flow` is written: without a speed it holds 0, which differs from a level that
    // has no flow.
    spec.flow_speed = speed;
  }

  // What a level with declared layers does not use.
  if (!spec.layers.empty()) {
    // From here on nothing is removed from the spec; these lines only tell the writer which parts
    // have no effect beside declared layers.
    const auto unlayered = std::count_if(spec.anims.begin(), spec.anims.end(),
                                         [](const Anim& a) { return !a.layer; });
    if (unlayered > 0) {
      spec.warnings.push_back(fmt::format(
          "{} 段动画没写 layer：写了 layers 的关卡里动画只移动它 layer 指定的图层，这几段什么也不会动（给它们写 layer）",
          unlayered));
    }
    if (!spec.events.set.empty() || !spec.events.clear.empty() || !spec.events.toggle.empty()) {
      spec.warnings.push_back(
          "frames 的 set / clear / toggle 在写了 layers 的关卡里不生效（按帧改格子请用 frames.cells，移动请用 animations）");
    }
    if (spec.palette) spec.warnings.push_back("palette 在写了 layers 的关卡里不生效（颜色写在 STATIC 的 rgb 上）");
    if (spec.flow_speed) spec.warnings.push_back("flow 在写了 layers 的关卡里不生效");
  }
  return spec;
}

}  // namespace tavik::compile
