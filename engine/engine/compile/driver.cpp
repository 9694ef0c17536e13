// The compile driver: parses the master text, fixes grids, ensures the
// built-in elements, writes the component assets, resolves references,
// checks every level, writes the changed ones, removes stale level rows and
// keeps the compile record, revision and last writer. All of it runs in one
// database transaction.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/asset.hpp"
#include "engine/engine/compile/base.hpp"
#include "engine/engine/compile/identity.hpp"
#include "engine/engine/compile/links.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/sql.hpp"

namespace tavik::compile {

namespace {

using nlohmann::json;

// Database pages the compile's transaction may keep in memory: the instance
// rows of a large level land all over the index of their ids, and with
// SQLite's usual 2 MiB cache each row would write pages out to the
// write-ahead log and read them back. About 128 bytes of table and index per
// row, at most 16 MiB: a 512x512 level writes no more pages with 64 MiB, and
// the cache is still held when the level's frame document is stored. A
// compile that fits the usual cache keeps it.
constexpr std::uint64_t kRowPageBytes = 128;
constexpr std::uint32_t kMaxCompileCacheMib = 16;

// How many places of a name held by several levels the compile names.
constexpr std::size_t kPlacesNamed = 5;

std::uint32_t compile_cache_mib(const std::vector<LevelSpec>& levels) {
  std::uint64_t rows = 0;
  for (const auto& l : levels) rows += l.objects.size() + l.cells.size() + l.assets.size() + l.frame_cells.size();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows * kRowPageBytes >> 20, kMaxCompileCacheMib));
}

// Rebuilt level names of the last compile, per project database.
std::mutex g_rebuilt_mu;
std::map<std::string, std::vector<std::string>>& rebuilt_by_project() {
  static std::map<std::string, std::vector<std::string>> m;
  return m;
}

std::string project_key(const std::filesystem::path& database) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(database, ec);
  return (ec ? database.lexically_normal() : p).string();
}

// "lv_c" ids: the rest as an unsigned decimal number (one leading "+"
// allowed); none when it is no such number; saturates when too large.
std::optional<std::uint64_t> lv_c_number(std::string_view rest) {
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

std::string text_digest(std::string_view text) {
  hash::SipHasher13 h;
  h.write(text);
  return fmt::format("{:016x}", h.finish());
}

// The stored levels of `order` (ids, in the order they are to stand) given
// places in that order. Where their places already stand in it nothing is
// written: places are only relative, and a compile that moves no level
// changes no row. `levels`: the level rows as they stand, in their order,
// kept so.
void apply_order(store::Pool& db, std::vector<store::Canvas>& levels, const std::vector<std::string>& order) {
  std::unordered_map<std::string, store::Canvas*> rows;
  for (auto& c : levels) rows.emplace(c.id, &c);
  std::vector<store::Canvas*> now;
  for (const auto& id : order)
    if (const auto o = rows.find(id); o != rows.end()) now.push_back(o->second);
  bool in_order = true;
  for (std::size_t k = 1; k < now.size() && in_order; ++k) in_order = now[k - 1]->ord < now[k]->ord;
  if (in_order) return;
  for (std::size_t k = 0; k < now.size(); ++k) {
    if (now[k]->ord == static_cast<std::int64_t>(k)) continue;
    store::set_canvas_ord(db, now[k]->id, static_cast<std::int64_t>(k));
    now[k]->ord = static_cast<decltype(now[k]->ord)>(k);
  }
  // In the order the database lists them.
  std::stable_sort(levels.begin(), levels.end(), [](const store::Canvas& a, const store::Canvas& b) {
    return a.ord != b.ord ? a.ord < b.ord : a.name < b.name;
  });
}

// Where the editor's order stays: every stored level (`rows`, in the
// editor's order before the compile) stands where it stood in it, and a
// level new to the database after the level of the text (`ids`, in text
// order) before it.
void keep_editor_order(store::Pool& db, std::vector<store::Canvas>& levels, const std::vector<store::Canvas>& rows,
                       const std::vector<std::string>& ids) {
  std::unordered_set<std::string> was;
  for (const auto& r : rows) was.insert(r.id);
  std::unordered_map<std::string, std::vector<std::string>> after;  // level → the new ones after it
  std::vector<std::string> order;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (was.count(ids[i])) continue;
    std::size_t k = i;
    while (k > 0 && !was.count(ids[k - 1])) --k;
    (k == 0 ? order : after[ids[k - 1]]).push_back(ids[i]);
  }
  for (const auto& r : rows) {
    order.push_back(r.id);
    if (const auto more = after.find(r.id); more != after.end()) order.insert(order.end(), more->second.begin(), more->second.end());
  }
  apply_order(db, levels, order);
}

// Otherwise the text's levels stand in the text's order, and the levels the
// text does not hold that stay (made in the editor since the last save, or
// kept with a master left out) keep their place among them as the editor
// showed it: after the text level before them in the editor's order (first
// where none is).
void place_kept_levels(store::Pool& db, std::vector<store::Canvas>& levels, const std::vector<store::Canvas>& rows,
                       const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::size_t> text_at;
  for (std::size_t i = 0; i < ids.size(); ++i) text_at.emplace(ids[i], i);
  std::vector<std::vector<std::string>> after_text(ids.size() + 1);  // [0]: before every text level
  std::size_t anchor = 0;
  for (const auto& r : rows) {  // in the editor's order before this compile
    if (auto t = text_at.find(r.id); t != text_at.end()) {
      anchor = t->second + 1;
      continue;
    }
    after_text[anchor].push_back(r.id);
  }
  std::vector<std::string> order = std::move(after_text[0]);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    order.push_back(ids[i]);
    order.insert(order.end(), after_text[i + 1].begin(), after_text[i + 1].end());
  }
  apply_order(db, levels, order);
}

// Empties a level but for its name when it goes out of scope.
struct LevelRelease {
  LevelSpec& level;
  explicit LevelRelease(LevelSpec& l) : level(l) {}
  LevelRelease(const LevelRelease&) = delete;
  LevelRelease& operator=(const LevelRelease&) = delete;
  ~LevelRelease() { empty_level(level); }
};

}  // namespace

std::string builtin_element_for(const std::vector<store::Element>& elements, std::string_view capability) {
  // The built-in element itself when the project has it: an element of the
  // designer's with the same capability never stands in for it.
  for (const auto& b : library::builtin_elements())
    if (b.capability_type && *b.capability_type == capability)
      for (const auto& e : elements)
        if (e.id == b.id && e.capability_type && *e.capability_type == capability) return e.id;
  for (const auto& e : elements)
    if (e.capability_type && *e.capability_type == capability) return e.id;
  throw Error(fmt::format("工程库里没有 {} 能力元件（元件库缺内置件）", capability));
}

std::vector<std::string> last_rebuilt_levels(const std::filesystem::path& database) {
  std::lock_guard lk(g_rebuilt_mu);
  auto& m = rebuilt_by_project();
  auto it = m.find(project_key(database));
  return it == m.end() ? std::vector<std::string>{} : it->second;
}

namespace {

// What a compile says to the editor as well as in its output: a save that
// compiles says it.
void note_to(CompileReport& report, std::string text) {
  report.warnings.push_back(text);
  report.editor_notes.push_back(std::move(text));
}

// Each level's grid: the project's (the first stored level's, else the
// first level of the text's), refused where a level writes another.
void fix_grids(std::vector<LevelSpec>& levels, const std::vector<store::Canvas>& rows,
               const std::vector<std::string>& ids) {
  if (!rows.empty()) {
    const store::Canvas* first = &rows.front();
    for (const auto& r : rows)
      if (r.ord < first->ord) first = &r;
    const std::uint32_t pw = first->width, ph = first->height;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      auto& level = levels[i];
      if (level.grid) {
        const auto [w, h] = *level.grid;
        if (w != pw || h != ph) {
          // The project grid is the first stored level's: named, since it
          // may be the level that was resized. When that is this very
          // level, the grid comes from its last compile, not its text.
          if (ids[i] == first->id)
            throw Error(fmt::format("关卡「{}」的 grid {}x{} 与工程 {}x{} 不一致（工程的格阵取自库里排在最前的这一关上次编译"
                                    "进去的 {}x{}，正本里改 grid 不会改工程的格阵）——不缩放、不猜，请先统一",
                                    level.name, w, h, pw, ph, pw, ph));
          throw Error(fmt::format(
              "关卡「{}」的 grid {}x{} 与工程 {}x{} 不一致（工程的格阵取自库里排在最前的关卡「{}」）——不缩放、不猜，请先统一",
              level.name, w, h, pw, ph, first->name));
        }
      } else {
        level.grid = CellXY{pw, ph};
      }
    }
  } else if (!levels.empty()) {
    // No stored level yet (a new or rebuilt database): the first level
    // gives the project grid, and a later level without one takes it.
    const auto& first = levels.front().grid;
    if (!first)
      throw Error(fmt::format("工程里还没有任何画布，正本的第一关「{}」没写 grid：第一关必须写明确的 grid（如 [7, "
                              "7]），后面的关不写时用它",
                              levels.front().name));
    // The project grid is one, as against stored levels.
    for (auto& level : levels) {
      if (!level.grid) {
        level.grid = *first;
      } else if (*level.grid != *first) {
        const auto [w, h] = *level.grid;
        throw Error(fmt::format("关卡「{}」的 grid {}x{} 与工程 {}x{} 不一致（库里还没有关卡，工程的格阵取自正本的第一关「{}」）"
                                "——不缩放、不猜，请先统一",
                                level.name, w, h, (*first)[0], (*first)[1], levels.front().name));
      }
    }
  }
  for (const auto& level : levels) {
    const auto [w, h] = *level.grid;
    if (w == 0 || h == 0) {
      throw Error(fmt::format("关卡「{}」的 grid {}x{} 有一边是 0：格阵的宽和高都至少是 1", level.name, w, h));
    }
  }
}

// The built-in ability elements and the decoration element, written
// where the project lacks them.
ElementIds ability_elements(store::Pool& db, bool dry_run) {
  // 3. Built-in ability elements. A dry run writes nothing: it takes them
  // as the compile would write them.
  auto elements = store::list_elements(db);
  auto has = [&](std::string_view cap) {
    return std::any_of(elements.begin(), elements.end(),
                       [&](const store::Element& e) { return e.capability_type && *e.capability_type == cap; });
  };
  if (!has("ELIMINATE") || !has("TRAP") || !has("SAFE")) {
    if (dry_run) {
      for (const auto& b : library::builtin_elements()) {
        auto same = std::find_if(elements.begin(), elements.end(), [&](const store::Element& e) { return e.id == b.id; });
        if (same != elements.end()) *same = b;
        else elements.push_back(b);
      }
      std::stable_sort(elements.begin(), elements.end(),
                       [](const store::Element& a, const store::Element& b) { return a.name < b.name; });
    } else {
      for (const auto& e : library::builtin_elements()) store::upsert_element(db, e);
      elements = store::list_elements(db);
    }
  }
  ElementIds ids;
  ids.eliminate = builtin_element_for(elements, "ELIMINATE");
  ids.trap = builtin_element_for(elements, "TRAP");
  ids.safe = builtin_element_for(elements, "SAFE");

  // 4. Decoration element (a dry run only names it).
  {
    auto it = std::find_if(elements.begin(), elements.end(), [](const store::Element& e) {
      return e.capability_type && *e.capability_type == "STATIC";
    });
    if (it != elements.end()) {
      ids.deco = it->id;
    } else {
      const auto deco = library::deco_color_element();
      if (!dry_run) store::upsert_element(db, deco);
      ids.deco = deco.id;
    }
  }
  return ids;
}

// The untouched first level of a new project goes where the text does not
// hold it, named.
void replace_untouched_first(store::Pool& db, const std::vector<LevelSpec>& levels,
                             std::vector<store::Canvas>& rows, LevelBases& bases, CompileReport& report) {
  // A text that holds it compiles it as any level is, the editor's edits
  // since the last save kept while its text is unchanged.
  const bool text_holds_first =
      std::any_of(levels.begin(), levels.end(), [](const LevelSpec& l) { return l.id && *l.id == "cv1"; });
  if (!text_holds_first) {
    auto cv1 = std::find_if(rows.begin(), rows.end(), [](const store::Canvas& r) { return r.id == "cv1"; });
    if (cv1 != rows.end()) {
      if (untouched_first_level(db, *cv1)) {
        store::delete_canvas_within(db, "cv1");
        bases.erase("cv1");
        note_to(report, fmt::format("关卡「{}」是新工程里没动过的空关卡，正本里没有它：编译用正本里的关卡取代了它",
                                    cv1->name));
        // Gone: it can no longer count as an unchanged level or a stale row.
        rows.erase(cv1);
      }
    }
  }
}

// The master's components: what levels name them by, their elements and
// what their rows hold, and their rows written (steps 6 to 8).
struct Components {
  std::map<std::string, std::string> ids;    // name → asset id
  ComponentElements elements;
  std::map<std::string, std::string> texts;  // id → what its row holds
};
Components write_components(store::Pool& db, const std::vector<AssetSpec>& components, const ElementIds& ids,
                            bool dry_run) {
  // 6. Component maps.
  Components out;
  auto& component_ids = out.ids;
  auto& component_elements = out.elements;
  auto& component_texts = out.texts;
  for (const auto& asset : components) {
    const std::string id = component_id(asset.name);
    component_ids[asset.name] = id;
    component_elements[id] = element_for_kind(ids, asset.parts.front().element);
    component_texts[id] =
        text_digest(tavik::json::dump(component_payload(asset, BuiltinIds{ids.eliminate, ids.trap, ids.safe})));
  }

  // 7. Existing assets. The compiler's own rows ("A_md…") are replaced by
  // the master's components in step 8, so a name that only such a row
  // still carries no longer names a component.
  const auto assets = store::list_assets(db);
  for (const auto& [id, name] : assets) {
    if (text::starts_with(id, "A_md")) continue;
    component_ids.emplace(name, id);
  }

  // 8. Asset rows.
  if (!dry_run) {
    for (const auto& [id, name] : assets)
      if (text::starts_with(id, "A_md")) store::delete_asset(db, id);
    for (const auto& asset : components) {
      const std::string id = component_id(asset.name);
      const json payload = component_payload(asset, BuiltinIds{ids.eliminate, ids.trap, ids.safe});
      store::upsert_asset(db, id, asset.name, "symbol", asset.width, asset.height,
                          tavik::json::dump(payload), "user");
    }
  }
  return out;
}

// A line per component of the master.
void say_components(const std::vector<AssetSpec>& components, CompileReport& report) {
  for (const auto& asset : components) {
    std::uint64_t blue = 0, red = 0, green = 0;
    for (const auto& p : asset.parts) {
      if (p.element == "ELIMINATE") ++blue;
      else if (p.element == "TRAP") ++red;
      else ++green;
    }
    report.component_lines.push_back(fmt::format("✔ 元件「{}」（组合元件）：{} 格（蓝 {} / 红 {} / 绿 {}），{}×{}",
                                                 asset.name, asset.parts.size(), blue, red, green,
                                                 asset.width, asset.height));
  }
}

// Two levels of the text with one id are refused.
void refuse_shared_ids(const std::vector<LevelSpec>& levels, const std::vector<std::string>& level_id_list) {
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < level_id_list.size(); ++i) {
    auto [it, fresh] = seen.emplace(level_id_list[i], i);
    if (!fresh) {
      const std::size_t j = it->second;
      throw Error(fmt::format(
          "关卡 id 重复：第 {} 关「{}」和第 {} 关「{}」都是 `{}`\n每关的 id 必须唯一（导出时会自动写入，手改正本时不要连 id "
          "一起复制粘贴）",
          j + 1, levels[j].name, i + 1, levels[i].name, level_id_list[i]));
    }
  }
}

// Two levels of one name are both compiled, and said: one of them may be a
// copy of the other. Levels of one name that each write an id of their own
// (as the save writes them where their headings read back alike) are told
// apart already, and not said.
void say_shared_names(const std::vector<LevelSpec>& levels, CompileReport& report) {
  std::map<std::string, std::vector<std::size_t>> by_name;
  std::set<std::string> without_id;  // names a level without an id of its own holds
  for (std::size_t i = 0; i < levels.size(); ++i) {
    by_name[levels[i].name].push_back(i + 1);
    if (!levels[i].id) without_id.insert(levels[i].name);
  }
  for (const auto& [name, at] : by_name) {
    if (at.size() < 2 || !without_id.count(name)) continue;
    // The first few places, and how many more: a name held thousands
    // of times makes no line of thousands of places.
    std::string places;
    for (std::size_t k = 0; k < at.size() && k < kPlacesNamed; ++k)
      places += fmt::format("{}第 {} 关", places.empty() ? "" : "、", at[k]);
    if (at.size() > kPlacesNamed) places += fmt::format("，另有 {} 关", at.size() - kPlacesNamed);
    note_to(report, fmt::format(
        "正本里有 {} 关都叫「{}」（{}）：都编进去了，是不同的关卡；若是同一关写了两份，删掉多的那份再编译",
        at.size(), name, places));
  }
}

// Whether a stored level the text does not hold is one the compile drops:
// one whose base the text held, or, where nothing says where the levels came
// from, one of the compiler's ids past the text's levels.
bool drops_level_left(const store::Canvas& r, std::size_t text_levels, const LevelBases& bases) {
  if (bases.has(r.id)) return true;
  if (!text::starts_with(r.id, "lv_c") || bases.known()) return false;
  const auto n = lv_c_number(std::string_view(r.id).substr(4));
  return !n || *n >= text_levels;
}

// A stored level whose heading stands inside a fenced block (a block left
// open swallowed it) is neither dropped nor rebuilt as another level: the
// compile refuses, naming the heading and the block, with the master that
// holds them where `masters` says.
void refuse_swallowed_levels(store::Pool& db, std::string_view text, const std::vector<MasterFile>& masters,
                             const std::vector<store::Canvas>& rows, const std::vector<LevelSpec>& levels,
                             const std::vector<std::string>& ids, const CompiledIndex& previous,
                             const LevelBases& bases, bool keep_unlisted) {
  const std::vector<FencedHeading> fenced = fenced_headings(text);
  if (fenced.empty()) return;
  std::map<std::string, std::string> name_of;  // id → the name of the level of the text it goes to
  for (std::size_t i = 0; i < levels.size() && i < ids.size(); ++i) name_of.emplace(ids[i], levels[i].name);
  // Each stored level under its names: the editor's, and its text's at the
  // last compile or at its base.
  std::map<std::string, std::set<std::string>> names;  // id → names
  for (const auto& r : rows) names[r.id].insert(r.name);
  for (const auto& [name, id] : previous.ids)
    if (names.count(id)) names[id].insert(name);
  for (auto& [id, of] : names)
    if (const LevelSource* at = bases.source(id)) of.insert(at->name);
  std::map<std::string, std::vector<const store::Canvas*>> by_name;
  for (const auto& r : rows)
    for (const auto& name : names[r.id]) by_name[name].push_back(&r);

  for (const auto& h : fenced) {
    if (h.component) continue;
    const auto stored = by_name.find(h.name);
    if (stored == by_name.end()) continue;
    for (const store::Canvas* r : stored->second) {
      std::string fate;
      if (const auto to = name_of.find(r->id); to != name_of.end()) {
        // (A level of the text under one of its names takes it; another
        // stored level of the heading's name may still be the heading's.)
        if (names[r->id].count(to->second)) continue;
        fate = fmt::format("编译会按「{}」的正本重建库里的关卡「{}」（{}），它原来的内容就没了", to->second, r->name, r->id);
      } else {
        if (keep_unlisted || !drops_level_left(*r, levels.size(), bases)) continue;
        fate = fmt::format("编译会删掉库里的关卡「{}」（{}）和它的 {} 个对象", r->name, r->id,
                           store::count_own_instances(db, r->id));
      }
      // The master holding the heading, and the lines in it.
      std::string where = "正本";
      std::size_t from = 0;
      const auto m = std::find_if(masters.rbegin(), masters.rend(), [&](const MasterFile& f) { return f.at <= h.start; });
      if (m != masters.rend()) {
        where = fmt::format("正本「{}」：", m->name);
        from = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(m->at), '\n'));
      }
      throw Error(swallowed_heading_refusal(h, where, from, fate, "编译"));
    }
  }
}

// The stored levels the text does not hold: a level whose base the text
// held goes, named with its objects and the links shown on it; one made in
// the editor stays and is named (`kept_now`); with `keep_unlisted` (masters
// left out) every such level stays. `rewritten` gains the levels deleted.
void drop_levels_left(store::Pool& db, const std::vector<store::Canvas>& rows,
                      const std::vector<std::string>& level_id_list, const std::map<std::string, std::string>& anew,
                      std::size_t text_levels, bool keep_unlisted,
                      LevelBases& bases, std::set<std::string>& kept_now, std::set<std::string>& rewritten,
                      CompileReport& report) {
  const std::unordered_set<std::string> current(level_id_list.begin(), level_id_list.end());
  for (const auto& r : rows) {
    if (current.count(r.id)) continue;
    if (keep_unlisted) {
      if (bases.kept_before().count(r.id)) kept_now.insert(r.id);
      continue;
    }
    // A level whose base the text held that the text no longer holds goes,
    // named with its objects.
    const bool stale = drops_level_left(r, text_levels, bases);
    std::string dropped;  // what is said of it
    if (bases.has(r.id)) {
      const auto renamed = anew.find(r.id);
      dropped = dropped_note(db, bases, r, renamed == anew.end() ? nullptr : &renamed->second);
    } else if (text::starts_with(r.id, "lv_c") && !bases.known()) {
      // Nothing says where the levels came from: the compiler's id rule.
      if (stale)
        dropped = fmt::format("关卡「{}」（{}）不在正本里，按编译器 id 规则删掉了它和它的 {} 个对象", r.name, r.id,
                              store::count_own_instances(db, r.id));
    } else if (bases.known()) {
      // Made in the editor, whatever its id: kept by every compile until a
      // save writes it into the text, and named each time.
      kept_now.insert(r.id);
      note_to(report,
              fmt::format("关卡「{}」（{}）是{}在编辑器里新建的，正本里还没有它：编译保留了它（保存一次即写进正本）",
                          r.name, r.id, bases.kept_before().count(r.id) ? "" : "上次保存之后"));
    } else {
      // Nothing says where it came from, and its id is none the compiler gives.
      kept_now.insert(r.id);
      note_to(report, fmt::format("关卡「{}」（{}）不在正本里：编译保留了它（保存一次即写进正本）", r.name, r.id));
    }
    if (stale) {
      // The objects of other levels it showed go with it (their links),
      // named apart from its own.
      const std::string shown = shown_objects(db, store::delete_canvas_within(db, r.id));
      if (!shown.empty())
        dropped += fmt::format("；它上面显示的其他关卡的对象（{}）随它去掉了共用，仍在各自的关卡上", shown);
      note_to(report, std::move(dropped));
      bases.erase(r.id);
      rewritten.insert(r.id);
      ++report.deleted_count;
    }
  }
}

// The order the editor showed, where this compile changed it (the text's
// order wins over a reorder in the editor since the last save), is said
// (`whole`: every level was rebuilt, which says so itself; `keep_order_asked`:
// the save asked for the editor's order).
void say_order(const std::vector<store::Canvas>& rows, const std::vector<store::Canvas>& after_rows, bool whole,
               bool keep_order_asked, CompileReport& report) {
  // Told by the levels' ids: levels of one name may swap places.
  std::vector<std::string> shown, now, shown_ids, now_ids;
  std::unordered_set<std::string> stayed;
  for (const auto& r : after_rows) stayed.insert(r.id);
  std::unordered_set<std::string> were;
  for (const auto& r : rows)
    if (stayed.count(r.id)) {
      shown.push_back(r.name);
      shown_ids.push_back(r.id);
      were.insert(r.id);
    }
  for (const auto& r : after_rows)
    if (were.count(r.id)) {
      now.push_back(r.name);
      now_ids.push_back(r.id);
    }
  if (shown_ids != now_ids && !whole) {
    auto list = [](const std::vector<std::string>& names) {
      std::string out;
      for (const auto& n : names) out += fmt::format("{}「{}」", out.empty() ? "" : "、", n);
      return out;
    };
    // The save keeps the editor's order unless the text's was changed by hand too.
    const char* how = keep_order_asked ? "正本里关卡的顺序也手动改过；要编辑器里的顺序，在编辑器里再排一次再保存"
                                         : "要编辑器里的顺序，先保存再编译";
    note_to(report, fmt::format("关卡顺序按正本排了：编辑器里是 {}，现在是 {}（{}）", list(shown), list(now), how));
  }
}

// The revision, last writer and compiler version, the levels' bases (those
// of `agreed` moved where their row and text agree), the components' texts,
// the compile record and the levels kept as the editor's; returns the new
// revision.
std::uint64_t keep_compile_meta(store::Pool& db, const std::string& writer,
                                const std::vector<std::pair<std::size_t, std::uint64_t>>& agreed,
                                const std::vector<std::string>& level_id_list, const std::vector<LevelSource>& sources,
                                LevelBases& bases, const std::function<void()>& check,
                                const std::map<std::string, std::string>& component_texts,
                                const CompiledIndex& record, const std::string& record_before,
                                const std::set<std::string>& kept_now) {
  const std::uint64_t next = store::revision(db) + 1;
  store::set_meta(db, "revision", std::to_string(next));
  store::set_meta(db, "last_writer", writer);
  store::set_meta(db, "compiler_version", std::to_string(kCompilerVersion));
  {
    for (const auto& [i, fingerprint] : agreed)
      bases.agree(db, level_id_list[i], fingerprint, check, false,
                  i < sources.size() ? std::optional(sources[i]) : std::nullopt);
    store::set_meta(db, project::kLevelBasesKey, bases.json());
    LevelDigests compiled = component_texts;
    compiled[kRecordDigestEntry] = record_digest(record);
    if (!record_before.empty()) compiled[kRecordBeforeEntry] = record_before;
    store::set_meta(db, kComponentDigestsKey, level_digests_json(compiled));
    store::set_meta(db, kCompiledRecordKey, compiled_index_json(record));
    if (!kept_now.empty()) {
      store::set_meta(db, kKeptLevelsKey, kept_levels_json(kept_now));
    } else {
      auto c = db.acquire();
      auto st = c->prepare("DELETE FROM project_meta WHERE id = ?");
      st.bind(1, std::string(kKeptLevelsKey));
      st.step();
    }
  }
  return next;
}

// Which stored level each level of the text is: by its own id, else by
// where its base says its text stood and what it read (`decided`: whether
// each level's id is its base's). Refused where a level's own id is another
// level's. `placed`: levels a save writes, which stand where it writes them.
std::vector<std::string> decide_ids(store::Pool& db, const std::vector<LevelSpec>& levels,
                                    const std::vector<store::Canvas>& rows, const CompiledIndex& previous,
                                    const LevelBases& bases, const std::vector<LevelSource>& sources,
                                    const std::map<std::string, LevelSource>& placed,
                                    const std::vector<MasterFile>& masters, std::vector<bool>& decided,
                                    std::map<std::string, std::string>& anew) {
  std::set<std::string> stored_ids;
  for (const auto& r : rows) stored_ids.insert(r.id);
  std::string refusal;
  KnownLevels known = known_levels(rows, previous, bases, stored_level_digests(db, kMasterStatesKey), masters);
  // A level a save writes with its id is no longer only the editor's.
  for (const auto& [id, where] : placed) known.made_in_editor.erase(id);
  // Bases that do not know where their text stood are placed by what
  // their rows hold, where the record does not place them.
  std::optional<std::map<std::string, std::string>> kinds;
  const ContentSigns signs{[&](std::size_t i) { return content_sign(levels[i]); },
                           [&](const std::string& id) {
                             if (!kinds) kinds = element_kinds(store::list_elements(db));
                             return content_sign(db, id, *kinds);
                           }};
  const auto own = explicit_ids_of(levels);
  const auto names = level_names(levels);
  std::vector<std::string> ids =
      decide_level_ids(own, names, sources, bases, known, stored_ids, &decided, &refusal, &signs);
  if (!refusal.empty()) throw Error(refusal);
  // A level whose new id is written by hand leaves its stored level behind:
  // that level goes, said as the level's new id.
  anew = ids_written_anew(own, names, sources, bases, known, stored_ids, &signs);
  return ids;
}

// Thrown at the end of a compile that only works out its record, so that
// the transaction keeps nothing (not even the built-in elements).
struct RecordWorkedOut {};

// The compile. With `record_only`, a dry run that fills it with what a
// compile would do and keeps nothing in the database.
CompileReport run_compile(store::Pool& db, std::string_view text,
                          const std::optional<std::filesystem::path>& project_dir, const std::string& writer,
                          CompileOptions options, CompilePreview* record_only) {
  if (record_only) options.dry_run = true;
  const bool dry_run = options.dry_run;
  // 1. Parse.
  ParsedMaster parsed = parse_master(text);
  auto& levels = parsed.levels;

  CompileReport report;
  std::vector<std::string> rebuilt;
  CompiledIndex record;

  const std::uint32_t cache_mib = compile_cache_mib(levels);
  const std::function<void()> body = [&] {
    // A stop ends a long read or write of the compile at once.
    std::optional<store::StopStatements> stop_statements;
    if (options.stop_requested) stop_statements.emplace(db, options.stop_requested);
    std::vector<store::Canvas> rows = store::list_canvases(db);
    // The compile record, and the level ids it helps decide, read before
    // the grid check, which names a level by the id it will have.
    LoadedRecord loaded = project_dir ? load_compiled_record(*project_dir) : LoadedRecord{};
    const std::optional<CompiledIndex> kept_record = stored_compiled_record(db);
    // Without a usable record file, the copy of the last record the
    // database keeps tells which levels it holds as their text was.
    const bool kept_copy = project_dir && !loaded.found && kept_record;
    // A database that was not left by the compile or save that wrote the
    // record file (restored from an older copy, or copied in from elsewhere)
    // was compiled from what its own kept copy says: that decides which
    // levels changed, so that every level whose text differs from what the
    // database holds is rebuilt.
    const bool database_older = database_compiled_from_other_record(db, loaded, kept_record);
    // A record file the last compile found and, stopped once it committed,
    // did not replace: only behind, the kept copy describes the database.
    const bool behind = project_dir && record_file_behind(db, loaded, kept_record);
    const std::string record_before = loaded.found ? record_digest(loaded.index) : std::string();
    const CompiledIndex previous = database_older || kept_copy || behind ? *kept_record : std::move(loaded.index);
    // Each level's base: what the editor and the text changed since they
    // last agreed, by the level's id (without the project folder, as without
    // the record, every level is written).
    LevelBases bases = project_dir ? LevelBases::load(db, previous) : LevelBases{};
    // Levels a save writes stand where it writes them.
    for (const auto& [id, where] : options.placed) bases.moved(id, where);
    // Which stored level each level of the text is: by its own id, else by
    // where its base says its text stood and what it read.
    const std::vector<LevelSource> sources = level_sources(text, options.masters);
    std::vector<bool> decided;
    std::map<std::string, std::string> anew;  // stored id → the new id its level's text writes
    std::vector<std::string> level_id_list =
        decide_ids(db, levels, rows, previous, bases, sources, options.placed, options.masters, decided, anew);
    // A stored level whose heading a fenced block swallowed keeps its row:
    // refused before anything is written or checked further.
    refuse_swallowed_levels(db, text, options.masters, rows, levels, level_id_list, previous, bases,
                            options.keep_unlisted_levels);

    // 2. Grid.
    fix_grids(levels, rows, level_id_list);

    // 3. Built-in ability elements; 4. the decoration element.
    const ElementIds ids = ability_elements(db, dry_run);

    // 5. The untouched first level of a new project.
    if (!dry_run) replace_untouched_first(db, levels, rows, bases, report);

    // 6.–8. Components and their rows.
    const Components components = write_components(db, parsed.assets, ids, dry_run);
    const auto& component_elements = components.elements;
    const auto& component_texts = components.texts;

    // 9. Component references.
    resolve_components(levels, components.ids);

    // 10. Report.
    report.revision_before = store::revision(db);
    report.dry_run = dry_run;
    say_components(parsed.assets, report);

    // 14. Compile record (said here; read with the level ids).
    // Said to the editor as well: a save that compiles says it.
    auto note = [&](std::string text) { note_to(report, std::move(text)); };
    if ((loaded.unusable || kept_copy) && !record_only)
      note(record_unusable_note(loaded.unusable.value_or("不见了")) +
           (kept_copy ? "，按工程库里存的上次编译记录判断哪些关卡要重建" : "，这次每一关都按正本重建"));
    if (database_older && !record_only)
      note("工程库不是按「.vrk/compiled.json」记下的那次编译留下的（从旧副本恢复的，或是别处拷来的）："
           "这次按工程库自己记下的编译记录判断哪些关卡要重建");
    // 11. Level ids (worked out before the grid check).
    refuse_shared_ids(levels, level_id_list);
    if (!record_only) say_shared_names(levels, report);
    std::map<std::string, std::string> level_ids_by_name;
    for (std::size_t i = 0; i < levels.size(); ++i) level_ids_by_name[levels[i].name] = level_id_list[i];
    const std::vector<std::string> names = level_names(levels);
    // Exits to levels of one name keep leading where they led.
    LevelsOfOneName one_name(levels, level_id_list, rows);

    // 12. Exits and audio.
    std::vector<store::Resource> resources;
    try {
      resources = store::list_resources(db);
    } catch (const Error& e) {
      throw Error("读素材库", e);
    }
    // An exit names its level, or gives its id where no level has that name
    // (as the export writes an exit whose level's name is shared or reserved).
    std::map<std::string, std::string> exit_targets = level_ids_by_name;
    for (const auto& id : level_id_list) exit_targets.emplace(id, id);
    resolve_exits(levels, exit_targets, names, resources, report);
    resolve_audio(levels, db, project_dir, dry_run, resources, report);
    // A level a name cannot place keeps the level whose text at its base is
    // its own.
    one_name.settle(levels, level_id_list, bases, report, options.check, decided);
    for (std::size_t i = 0; i < levels.size(); ++i) level_ids_by_name[levels[i].name] = level_id_list[i];

    // 13. At least one normal level (the record of such a text is still
    // worked out: a save that writes it records where its levels stand).
    if (!record_only && std::all_of(levels.begin(), levels.end(), [](const LevelSpec& l) { return l.level_type == "TRANSITION"; }))
      throw Error("正本里全是转场片段：至少要有 1 个普通关卡");

    // 14. Compile record (read before the level ids, which it helps decide).
    bool same_order = previous.levels.size() == levels.size();
    for (std::size_t i = 0; same_order && i < levels.size(); ++i)
      same_order = previous.levels[i].first == levels[i].name;
    // Every level is rebuilt where their order or number changed (but by
    // the save's compile, which judges each level by its base alone).
    const bool whole = !options.for_save && !previous.levels.empty() && !same_order;
    if (whole && !dry_run)
      note("关卡顺序/数量变了（新增、删除或改名）→ 本次会**整体重建**，编辑器里对这些关卡的细节调整会被覆盖。只改内容不影响。");

    std::unordered_set<std::string> row_ids;
    for (const auto& r : rows) row_ids.insert(r.id);
    // The master's components as the last compile wrote them: a level that
    // places one changed since is no unchanged level, its own text as it was.
    LevelDigests components_before = dry_run ? LevelDigests{} : stored_level_digests(db, kComponentDigestsKey);
    components_before.erase(kRecordDigestEntry);
    components_before.erase(kRecordBeforeEntry);
    // Written again at the end, after every other row this compile adds (the
    // digests of an older version's are not written again).
    if (!dry_run) {
      for (const char* key : {kLevelDigestsKey, kComponentDigestsKey, project::kLevelBasesKey}) {
        auto c = db.acquire();
        auto st = c->prepare("DELETE FROM project_meta WHERE id = ?");
        st.bind(1, std::string(key));
        st.step();
      }
    }
    // Levels of the compiler's id form kept as the editor's.
    std::set<std::string> kept_now;

    // Instance rows by owner, so that declared-layer objects of two levels
    // never share a row.
    InstanceOwners owners;
    const bool any_declared =
        std::any_of(levels.begin(), levels.end(), [](const LevelSpec& l) { return !l.layers.empty(); });
    if (!dry_run && any_declared) {
      for (const auto& r : rows)
        for (const auto& inst : store::list_instances(db, r.id)) owners.add(inst.id, inst.canvas_id);
    }

    // Objects of one level shown on others, as they are before any level
    // is written: a link of a rebuilt level's object follows it or goes.
    std::optional<ObjectLinks> links;
    if (!dry_run) {
      links.emplace(db, rows);
      // Links an earlier version left on levels it deleted go before a
      // level takes such an id.
      std::vector<std::string> said;
      links->drop_orphans(db, said);
      for (auto& text : said) note(std::move(text));
    }
    std::set<std::string> rewritten;  // levels written or deleted here

    // A level the editor shows under another name than its text's is
    // named by both.
    std::unordered_map<std::string, std::string> row_names;
    for (const auto& r : rows) row_names.emplace(r.id, r.name);
    auto shown_as = [&](const std::string& id, const std::string& name) -> std::string {
      auto r = row_names.find(id);
      return r == row_names.end() || r->second == name ? std::string() : fmt::format("（编辑器里叫「{}」）", r->second);
    };

    // 15. Levels.
    std::vector<std::uint64_t> fingerprints;
    fingerprints.reserve(levels.size());
    // The levels whose row and text agree once the compile is done (by
    // their place in the text).
    std::vector<std::pair<std::size_t, std::uint64_t>> agreed;
    // Whether the editor's order stays: the save asks for it, and the
    // text's order of its levels is as their bases have it.
    const bool keep_order = options.for_save && !previous.levels.empty() && bases.sources_known() &&
                            !text_reordered(level_id_list, sources, bases);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (options.check) options.check();
      const LevelSpec& level = levels[i];
      // Once checked and written, only the level's name is needed (for the
      // record): what it holds goes at the end of its turn, so that a long
      // master does not keep every level's objects until the last one.
      const LevelRelease release{levels[i]};
      const auto [width, height] = *level.grid;
      check_level(level, width, height, options.layers_required, report);
      fingerprints.push_back(level_fingerprint(level));
      const std::string& level_id = level_id_list[i];
      if (dry_run) {
        // What writing the level would refuse, found by counting.
        if (!record_only) {
          check_timeline(level, total_frames(level));
          LevelContext ctx{db,     level_id, static_cast<std::uint32_t>(i), width, height,
                           total_frames(level), level, ids, component_elements, nullptr, nullptr,
                           options.check ? &options.check : nullptr, false};
          check_document(ctx);
        }
        continue;
      }
      bool components_changed = false;
      if (!components_before.empty())
        for (const auto& id : placed_components(level)) {
          if (!component_texts.count(id)) continue;
          auto was_text = components_before.find(id);
          components_changed = components_changed || was_text == components_before.end() ||
                               was_text->second != component_texts.at(id);
        }
      const bool has_row = row_ids.count(level_id) > 0;
      const LevelVerdict verdict = compile_verdict(db, bases, level_id, level.name, shown_as(level_id, level.name),
                                                   fingerprints.back(), has_row, whole, components_changed,
                                                   options.check);
      if (verdict.note) note(*verdict.note);
      if (verdict.moves_base) agreed.emplace_back(i, fingerprints.back());
      // Its text as at its base: where it stands now is known.
      else if (verdict.what != Verdict::write && i < sources.size()) bases.moved(level_id, sources[i]);
      if (verdict.what == Verdict::keep_deletion) continue;
      if (verdict.what == Verdict::keep) {
        // Unchanged: where it stands is settled with the others at the end.
        ++report.unchanged_count;
        report.unchanged_levels.push_back(level.name);
        continue;
      }
      if (level.layers.empty())
        if (auto w = stored_manual_layer_warning(level, db, level_id)) report.warnings.push_back(std::move(*w));
      LevelContext ctx{db,     level_id, static_cast<std::uint32_t>(i), width, height,
                       total_frames(level), level, ids, component_elements, any_declared ? &owners : nullptr,
                       &levels[i], options.check ? &options.check : nullptr};
      ctx.whole = options.whole ? &options.whole : nullptr;
      // A row whose base is not known (or that has none, where the bases
      // are known) is compared with what its text makes.
      const bool unknown = has_row && project_dir && (bases.row_unknown(level_id) || (!bases.has(level_id) && bases.known()));
      const std::optional<std::string> row_before =
          unknown ? std::optional(row_digest(db, level_id, options.check)) : std::nullopt;
      const std::uint64_t kept = compile_level(ctx);
      rewritten.insert(level_id);
      if (row_before && *row_before != row_digest(db, level_id, options.check))
        note(rebuilt_unknown_note(level.name, shown_as(level_id, level.name), bases.has(level_id)));
      if (kept > 0) {
        report.levels.back().audio_count = kept;
        report.audio_notes.push_back(fmt::format(
            "{}：音频未进正本，已保留库里 {} 段（在编辑器保存一次即写入正本；要彻底删掉请写 \"audio\": []）", level.name,
            kept));
      }
      rebuilt.push_back(level.name);
    }

    // 16. A dry run ends here; one that works out the record keeps nothing.
    if (dry_run) {
      if (record_only) {
        for (std::size_t i = 0; i < levels.size(); ++i)
          record_only->record.levels.emplace_back(levels[i].name, fingerprints[i]);
        record_only->record.ids = level_ids_by_name;
        record_only->ids = level_id_list;
        record_only->sources = sources;
        throw RecordWorkedOut{};
      }
      report.revision_after = report.revision_before;
      return;
    }

    // 17. Compile record content, stale rows, revision and meta rows.
    for (std::size_t i = 0; i < levels.size(); ++i) record.levels.emplace_back(levels[i].name, fingerprints[i]);
    record.ids = level_ids_by_name;

    drop_levels_left(db, rows, level_id_list, anew, levels.size(), options.keep_unlisted_levels, bases, kept_now, rewritten,
                     report);

    // The level rows now, read once for the links and the order.
    std::vector<store::Canvas> after_rows = store::list_canvases(db);
    // A link of an object of a level written or deleted here shows the same
    // object, or goes and is named.
    if (links) {
      std::vector<std::string> said;
      links->keep(db, rewritten, after_rows, said);
      for (auto& text : said) note(std::move(text));
    }

    if (keep_order) keep_editor_order(db, after_rows, rows, level_id_list);
    else place_kept_levels(db, after_rows, rows, level_id_list);

    // The order the editor showed, where this compile changed it, is said.
    say_order(rows, after_rows, whole, options.for_save, report);

    report.revision_after = keep_compile_meta(db, writer, agreed, level_id_list, sources, bases, options.check,
                                              component_texts, record, record_before, kept_now);
  };
  // The commit, the last step: nothing is stopped once it has begun.
  const auto commit = [&](const std::function<void()>& step) {
    if (options.check) options.check();
    if (options.commit) options.commit(step);
    else step();
  };
  store::transaction(db, body, cache_mib > 2 ? cache_mib : 0, commit);

  // After the commit: the rebuilt list and the compile record describe what
  // the database now holds.
  if (!dry_run) {
    {
      std::lock_guard lk(g_rebuilt_mu);
      rebuilt_by_project()[project_key(db.path())] = rebuilt;
    }
    if (project_dir) save_compiled_index(record, *project_dir);
  }
  return report;
}

}  // namespace

CompileReport compile_masters(store::Pool& db, std::string_view text,
                              const std::optional<std::filesystem::path>& project_dir,
                              const std::string& writer, CompileOptions options) {
  return run_compile(db, text, project_dir, writer, options, nullptr);
}

bool untouched_first_level(store::Pool& db, const store::Canvas& level) {
  // Renamed, given settings or exits, it is the user's level.
  const auto unset = [](const std::optional<std::string>& v) { return !v || text::trim(*v).empty(); };
  if (level.id != "cv1" || level.name != "关卡 1" || level.level_type != "NORMAL" || !unset(level.game_mode) ||
      !unset(level.game_params) || !unset(level.next_level_id) || !unset(level.on_win_level_id) ||
      !unset(level.on_lose_level_id) || !unset(level.next_ext) || !unset(level.on_win_ext) || !unset(level.on_lose_ext))
    return false;
  // Given another mode, numbering or size than the project made it with, too.
  if (level.mode != "grid" || level.coord_mode != "DIRECT") return false;
  try {
    if (const auto stage = store::load_stage(db)) {
      const auto venue = tavik::json::read<nlohmann::json>(*stage);
      const auto grid = venue.is_object() ? venue.find("grid") : venue.end();
      if (grid != venue.end() && grid->is_object()) {
        const auto layout = grid->find("layout");
        if (layout != grid->end() && layout->is_string() && layout->get<std::string>() != level.layout) return false;
        for (const auto& [key, value] : {std::pair{"cols", level.width}, std::pair{"rows", level.height}}) {
          const auto v = grid->find(key);
          if (v != grid->end() && v->is_number_integer() && v->get<std::int64_t>() != static_cast<std::int64_t>(value))
            return false;
        }
      }
    }
  } catch (const std::exception&) {
  }
  if (!store::list_instances(db, level.id).empty()) return false;
  const auto frames = store::load_frames(db, level.id);
  return !frames || text::trim(*frames).empty() || frames->find("\"keyframes\":[]") != std::string::npos;
}

std::optional<CompilePreview> preview_compile(store::Pool& db, std::string_view text,
                                              const std::filesystem::path& project_dir,
                                              const std::vector<MasterFile>* masters,
                                              const std::map<std::string, LevelSource>* placed) {
  CompilePreview preview;
  try {
    CompileOptions options;
    if (masters) options.masters = *masters;
    if (placed) options.placed = *placed;
    run_compile(db, text, project_dir, "", options, &preview);
  } catch (const RecordWorkedOut&) {
    return preview;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<CompiledIndex> record_of_compile(store::Pool& db, std::string_view text,
                                               const std::filesystem::path& project_dir,
                                               const std::vector<MasterFile>* masters) {
  auto preview = preview_compile(db, text, project_dir, masters);
  if (!preview) return std::nullopt;
  return std::move(preview->record);
}

}  // namespace tavik::compile
