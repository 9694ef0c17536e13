// tavik: no-unity (its level() and Case clash with driver_test and rule_test)
// What a compile writes stays the same byte for byte: varied masters (written
// out and generated from fixed seeds) are compiled one after another into one
// project, and every table's rows (all columns but the time stamps), the
// compile record and the report are compared with digests taken from an
// earlier, straightforward version of the compiler.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::compile {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

// Every table in name order, every row in rowid order, each column as SQL
// quotes it (so 1, 1.0, '1' and NULL differ); time stamps left out.
std::string table_rows(store::Pool& pool) {
  // One connection serves every read below. Each statement sits in its own scope or loop pass, so
  // it is destroyed before the next one is prepared.
  auto c = pool.acquire();
  std::vector<std::string> tables;
  {
    // SQLite's own tables, such as sqlite_sequence, also have type 'table' and are not filtered
    // out, so their contents enter the digest too.
    auto st = c->prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (st.step()) tables.push_back(st.req_text("name"));
  }
  std::string out;
  for (const auto& t : tables) {
    std::vector<std::string> cols;
    {
      auto st = c->prepare("SELECT name FROM pragma_table_info(?)");
      st.bind(1, t);
      while (st.step()) {
        std::string name = st.req_text("name");
        // Columns are found at run time and only these two names are dropped, so a column added to
        // the schema enters the digests by itself and changes the expected values.
        if (name != "created_at" && name != "updated_at") cols.push_back(std::move(name));
      }
    }
    // The meta rows by their keys: which row number a key gets depends on
    // the keys written and removed before it, not on what the compile wrote.
    const bool meta = t == "project_meta";
    // Reading rowid needs an ordinary table: on one declared WITHOUT ROWID this SELECT would fail.
    // For project_meta a constant 0 takes its place, so the output keeps the same shape.
    std::string select = meta ? "SELECT 0 AS r" : "SELECT rowid AS r";
    // Each column gets an alias by position, so the read loop can ask for c0, c1 and so on without
    // knowing real names. Columns a and b give: SELECT rowid AS r, quote("a") AS c0, quote("b") AS
    // c1.
    for (std::size_t i = 0; i < cols.size(); ++i) select += fmt::format(", quote(\"{}\") AS c{}", cols[i], i);
    select += " FROM \"" + t + "\"";
    // The digests and bases of the levels as the compile left them are
    // worked out from the rows above, and the copy of the compile record is
    // the record's text compared below: what they hold is compared once.
    if (t == "project_meta")
      select += " WHERE id NOT IN ('level_digests', 'component_digests', 'compiled_record', 'level_bases')";
    // SQL promises no row order without this clause. It has to come last, after the WHERE that
    // project_meta may have received.
    select += meta ? " ORDER BY id" : " ORDER BY rowid";
    // The heading is written before any row is read, so an empty table still leaves a trace and
    // adding or dropping a table changes the digest.
    out += "## " + t + "\n";
    auto st = c->prepare(select);
    while (st.step()) {
      // For every table but project_meta this is the real rowid, so a compile that writes the same
      // rows in another order, or under other row numbers, gives a different digest.
      out += std::to_string(st.req_int("r"));
      // quote() turns a database NULL into the text NULL, so a stored NULL does not end up as the
      // "?" fallback.
      for (std::size_t i = 0; i < cols.size(); ++i) out += "|" + st.text("c" + std::to_string(i)).value_or("?");
      out += "\n";
    }
  }
  return out;
}

// Flattens the report to text for hashing. The order of the levels and of the lines within each
// list counts as much as their content.
std::string report_text(const CompileReport& r) {
  std::string out;
  for (const auto& l : r.levels)
    out += fmt::format("L {} {} {} {} {} {} {} {} {}\n", l.name, l.object_count, l.eliminate_count, l.trap_count,
                       l.safe_count, l.anim_count, l.audio_count, l.frame_count, l.is_transition);
  for (const auto* list : {&r.component_lines, &r.warnings, &r.audio_notes, &r.unchanged_levels})
    for (const auto& s : *list) out += s + "\n";
  // Both revisions are part of the text, so an expected digest depends on how many compiles ran
  // before it in the same project, and not just on its own master.
  out += fmt::format("{} {} {} {} {}\n", r.deleted_count, r.unchanged_count, r.revision_before, r.revision_after,
                     r.dry_run);
  return out;
}

// Compiles each master in turn into one fresh project and digests what the
// project holds after each.
std::vector<std::string> digests_of(const std::vector<std::string>& masters) {
  // The directory is declared before the database, so it is destroyed after it: the database file
  // is no longer held by this pool when the directory object goes.
  TempDir dir;
  auto db = store::open(dir / "data.sqlite");
  // Added before the first compile, so the sound is already in the project for every master of the
  // run. It is part of the rows hashed after each compile.
  store::testing::add_bgm(*db, "res_00000000b9a1", 'c');
  std::vector<std::string> out;
  for (const auto& master : masters) {
    std::string text;
    // A master that fails with this error type still yields a digest: its message stands in for
    // the report, and the tables and record are read as usual. What a failed compile leaves behind
    // is thus compared as well. Any other exception type ends the test.
    try {
      text = report_text(compile_masters(*db, master, dir.path(), "test", {}));
    } catch (const Error& e) {
      text = "error: " + e.message() + "\n";
    }
    text += table_rows(*db);
    // Binary mode keeps line ends as they are on disk. If the file cannot be opened, the iterator
    // is at its end at once and nothing is appended.
    std::ifstream record(compiled_index_path(dir.path()), std::ios::binary);
    text += std::string(std::istreambuf_iterator<char>(record), {});
    // Sixteen hex digits are the first 64 bits of the hash, enough to notice a change while
    // keeping the expected lists short.
    out.push_back(hash::sha256_hex(text).substr(0, 16));
  }
  return out;
}

// Wraps one JSON body in the master's form: a heading with the name, a fenced json block and a
// blank line. Because of that closing blank line, masters can be built by joining results end to
// end.
std::string level(const std::string& name, const std::string& json) {
  return "## " + name + "\n```json\n" + json + "\n```\n\n";
}

// A small deterministic generator (the same numbers on every platform).
class Gen {
public:
  // The seed goes through one step of the same recurrence, so the neighbouring seeds 1, 2, 3 do
  // not start from neighbouring states. Unsigned overflow wraps modulo 2^64, and the generator
  // relies on that.
  explicit Gen(std::uint64_t seed) : s_(seed * 6364136223846793005ull + 1442695040888963407ull) {}
  // Returns a number from 0 to n - 1 and moves the state on by one step. n must not be 0, since it
  // is the divisor.
  std::uint32_t below(std::uint32_t n) {
    s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat after short periods, so the lower 33 are dropped and
    // the remaining 31 are reduced by n.
    return static_cast<std::uint32_t>((s_ >> 33) % n);
  }
  // Takes one number whatever the answer, so a false result moves the sequence on just as a true
  // one does. 0 is never true and 100 is always true.
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  // The list must not be empty, as its size goes to below(). The result refers into the list: with
  // a list written in place it is valid only until the end of the full expression, so callers
  // format it there and then.
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(static_cast<std::uint32_t>(v.size()))]; }

private:
  std::uint64_t s_;
};

// One generated master: a component, then levels with declared or automatic
// layers, patterns, repeated placements, shared object ids, animations,
// per-frame cells with every optional field, frame events, palettes, flows,
// exits, audio and transitions.
std::string random_master(Gen& g, std::uint32_t side, std::uint32_t levels) {
  // Everything below follows from the sequence of draws. Adding, removing or moving a single draw,
  // or changing the order or length of these lists, shifts all that comes after it and makes the
  // expected digests of the generated masters useless.
  const std::vector<std::string> elements = {"蓝", "红", "SAFE", "ELIMINATE", "TRAP", "绿"};
  const std::vector<std::string> patterns = {"all", "checkerboard", "border", "diagonal"};
  // Both coordinates run from 0 to side - 1, so the point lies inside the grid.
  auto xy = [&] { return fmt::format("[{}, {}]", g.below(side), g.below(side)); };
  // Points are drawn independently, so one list can name the same cell twice, more often so on a
  // small grid.
  auto at_list = [&](std::uint32_t n) {
    std::string s = "[";
    for (std::uint32_t i = 0; i < n; ++i) s += (i ? ", " : "") + xy();
    return s + "]";
  };
  auto rgb = [&] { return fmt::format("[{}, {}, {}]", g.below(256), g.below(256), g.below(256)); };

  // This component is what the "块" references in objects and cells below point at, so it is
  // written into every generated master.
  std::string s = level("元件 · 块", R"({"parts": [{"element": "蓝"}, {"element": "红", "at": [1, 0]}]})");
  // A transition can only come last: exits never lead to it.
  const bool transition_last = levels > 1 && g.chance(30);
  // A transition is only chosen when there are at least two levels, so at least one normal level
  // remains and the draw for exit targets below is never asked for a number below 0.
  const std::uint32_t normal_levels = transition_last ? levels - 1 : levels;
  for (std::uint32_t li = 0; li < levels; ++li) {
    std::vector<std::string> fields = {fmt::format("\"grid\": [{}, {}]", side, side)};
    // Drawn even when totalFrames is then left out. The value, 1 to 40, still bounds the frames of
    // events and audio further down.
    const std::uint32_t frames = 1 + g.below(40);
    if (g.chance(80)) fields.push_back(fmt::format("\"totalFrames\": {}", frames));
    // A transition gets no layers, objects or frames here, but the exit, rule and audio parts
    // after this chain can still be added to it.
    if (li >= normal_levels) {
      fields.push_back("\"type\": \"transition\"");
      fields.push_back("\"slot\": \"small\"");
    } else if (g.chance(60)) {
      // Declared layers.
      const std::uint32_t nl = 1 + g.below(3);
      std::string layers;
      for (std::uint32_t l = 0; l < nl; ++l)
        layers += fmt::format("{}{{\"name\": \"层{}\"{}{}}}", l ? ", " : "", l, g.chance(30) ? ", \"visible\": false" : "",
                              g.chance(20) ? ", \"id\": \"L_own" + std::to_string(l) + "\"" : "");
      fields.push_back("\"layers\": [" + layers + "]");
      std::vector<std::string> objects;
      const std::uint32_t nobj = 1 + g.below(5);
      for (std::uint32_t o = 0; o < nobj; ++o) {
        // Layers are named 层0 up to nl - 1 and the index is drawn below nl, so each object names a
        // layer this level declares.
        const std::string layer = fmt::format("\"layer\": \"层{}\"", g.below(nl));
        // Of ten values, 0 to 4 give an element at listed points, 5 and 6 an element by pattern, 7
        // and 8 a STATIC with its own colour, and 9 the component.
        const std::uint32_t kind = g.below(10);
        // The id and params are drawn before the kind is looked at, though only listed elements
        // and components use them. With three names to pick from, ids soon repeat within a level
        // and between levels.
        std::string id = g.chance(30) ? fmt::format(", \"id\": \"{}\"", g.pick<std::string>({"hero", "boss", "x1"})) : "";
        std::string params = g.chance(25) ? R"(, "params": {"speed": 1.5, "n": 3, "tag": "a\"b"})" : "";
        if (kind < 5)
          objects.push_back(fmt::format("{{{}, \"element\": \"{}\", \"at\": {}{}{}}}", layer, g.pick(elements),
                                        at_list(1 + g.below(4)), id, params));
        else if (kind < 7)
          objects.push_back(fmt::format("{{{}, \"element\": \"{}\", \"pattern\": \"{}\"}}", layer, g.pick(elements),
                                        g.pick(patterns)));
        else if (kind < 9)
          objects.push_back(fmt::format("{{{}, \"element\": \"STATIC\", \"rgb\": {}, {}}}", layer, rgb(),
                                        g.chance(50) ? "\"pattern\": \"" + g.pick(patterns) + "\""
                                                     : "\"at\": " + at_list(1 + g.below(3))));
        else
          objects.push_back(fmt::format("{{{}, \"asset\": \"块\", \"at\": {}{}{}}}", layer, at_list(1 + g.below(2)),
                                        id, params));
      }
      // JSON allows no trailing comma, so the separator goes before every entry but the first. The
      // other joins in this function work the same way.
      std::string joined;
      for (std::size_t i = 0; i < objects.size(); ++i) joined += (i ? ", " : "") + objects[i];
      fields.push_back("\"objects\": [" + joined + "]");
      if (g.chance(50)) {
        std::string anims;
        const std::uint32_t na = 1 + g.below(3);
        // Animations follow one another in time whatever layer they move. With the largest draws,
        // three of them cover 0 to 12, 14 to 26 and 28 to 40. The level's frame count does not
        // limit them.
        std::uint32_t from = 0;
        for (std::uint32_t a = 0; a < na; ++a) {
          const std::uint32_t to = from + 1 + g.below(12);
          // Moves run from -2 to 2. The cast to int comes before the subtraction, because 0 - 2 in
          // unsigned arithmetic would print as 4294967294.
          anims += fmt::format("{}{{\"layer\": \"层{}\", \"from\": {}, \"to\": {}, \"move\": [{}, {}], \"step\": {}}}",
                               a ? ", " : "", g.below(nl), from, to, static_cast<int>(g.below(5)) - 2,
                               static_cast<int>(g.below(5)) - 2, 1 + g.below(4));
          // The gap is 0 to 2 frames, so an animation may start on the very frame where the one
          // before it ends.
          from = to + g.below(3);
        }
        fields.push_back("\"animations\": [" + anims + "]");
      }
      if (g.chance(60)) {
        std::vector<std::string> cells;
        const std::uint32_t nc = 1 + g.below(6);
        for (std::uint32_t c = 0; c < nc; ++c) {
          // The frame number can reach frames + 1, so some cells lie past the stated length of the
          // level. Their x and y stay inside the grid.
          std::string cell = fmt::format("\"layer\": \"层{}\", \"frame\": {}, \"x\": {}, \"y\": {}", g.below(nl),
                                         g.below(frames + 2), g.below(side), g.below(side));
          // "hero" and "boss" can also be ids of placed objects, while "runner" and "c" occur in
          // cells alone, so cells meet both known and new ids.
          if (g.chance(60)) cell += fmt::format(", \"id\": \"{}\"", g.pick<std::string>({"hero", "runner", "boss", "c"}));
          // Three of five values name an element, one the component and one a STATIC, which is the
          // only case here that carries an rgb.
          const std::uint32_t ref = g.below(5);
          if (ref < 3) cell += fmt::format(", \"ref\": \"{}\"", g.pick(elements));
          else if (ref == 3) cell += ", \"ref\": \"块\"";
          else cell += ", \"ref\": \"STATIC\", \"rgb\": " + rgb();
          if (g.chance(40)) cell += fmt::format(", \"easing\": \"{}\"", g.pick<std::string>({"linear", "easeOut", "hold"}));
          if (g.chance(20)) cell += fmt::format(", \"easeAmount\": {}", g.below(100));
          // The values are kept as text and inserted without quotes, so the JSON holds the number
          // exactly as spelled, such as 1e-7, and no formatting here can alter it.
          if (g.chance(25)) cell += fmt::format(", \"rotation\": {}", g.pick<std::string>({"90", "45.5", "-30", "1e-7"}));
          if (g.chance(20)) cell += ", \"scaleX\": 1.25, \"scaleY\": 0.1";
          if (g.chance(20)) cell += ", \"alpha\": 0.3333333333333333";
          if (g.chance(15)) cell += ", \"rotations\": 2";
          // A second draw picks the value, so the field occurs as false, as an explicit true and
          // not at all.
          if (g.chance(25)) cell += g.chance(50) ? ", \"visible\": false" : ", \"visible\": true";
          if (g.chance(15)) cell += ", \"path\": [[0.5, 1.25], [2, 3], [1e20, -0.0]]";
          if (g.chance(15)) cell += R"(, "params": {"hp": 2, "list": [1, 2.5, null, true], "name": "\u00e9\n"})";
          cells.push_back("{" + cell + "}");
        }
        std::string joined_cells;
        for (std::size_t i = 0; i < cells.size(); ++i) joined_cells += (i ? ", " : "") + cells[i];
        fields.push_back("\"frames\": {\"cells\": [" + joined_cells + "]}");
      }
    } else {
      // Automatic layers.
      std::vector<std::string> objects;
      // These objects name no layer and no id. Of eight kinds, four are listed points, two are
      // patterns, one is a coloured STATIC and one is the component.
      const std::uint32_t nobj = 1 + g.below(4);
      for (std::uint32_t o = 0; o < nobj; ++o) {
        const std::uint32_t kind = g.below(8);
        if (kind < 4)
          objects.push_back(fmt::format("{{\"element\": \"{}\", \"at\": {}}}", g.pick(elements), at_list(1 + g.below(5))));
        else if (kind < 6)
          objects.push_back(fmt::format("{{\"element\": \"{}\", \"pattern\": \"{}\"}}", g.pick(elements), g.pick(patterns)));
        else if (kind < 7)
          objects.push_back(fmt::format("{{\"element\": \"STATIC\", \"rgb\": {}, \"pattern\": \"{}\"}}", rgb(),
                                        g.pick(patterns)));
        else
          objects.push_back(fmt::format("{{\"asset\": \"块\", \"at\": {}}}", at_list(1 + g.below(2))));
      }
      std::string joined;
      for (std::size_t i = 0; i < objects.size(); ++i) joined += (i ? ", " : "") + objects[i];
      fields.push_back("\"objects\": [" + joined + "]");
      // A palette has two colours, and a third in half of the cases.
      if (g.chance(40)) fields.push_back("\"palette\": [" + rgb() + ", " + rgb() + (g.chance(50) ? ", " + rgb() : "") + "]");
      if (g.chance(30)) fields.push_back(fmt::format("\"flow\": {{\"speed\": {}}}", g.pick<std::string>({"0.5", "1", "2.25", "0"})));
      if (g.chance(40)) {
        // The ranges cannot overlap: the first starts at 0 and ends between 5 and 9, the second
        // starts at 10 and ends between 15 and 19.
        std::string anims;
        const std::uint32_t na = 1 + g.below(2);
        for (std::uint32_t a = 0; a < na; ++a)
          anims += fmt::format("{}{{\"element\": \"{}\", \"from\": {}, \"to\": {}, \"move\": [1, -1], \"step\": {}}}",
                               a ? ", " : "", g.pick(elements), a * 10, a * 10 + 5 + g.below(5), 1 + g.below(3));
        fields.push_back("\"animations\": [" + anims + "]");
      }
      if (g.chance(50)) {
        // Event frames are drawn below frames, so unlike the cells of declared layers they stay
        // within the length. The cells are drawn independently, so set, clear and toggle may hit
        // the same cell or the same frame.
        std::string set = fmt::format("[{{\"at\": {}, \"cells\": [[{}, {}, \"{}\"], [{}, {}, \"红\"]]}}]", g.below(frames),
                                      g.below(side), g.below(side), g.pick(elements), g.below(side), g.below(side));
        std::string clear = fmt::format("[{{\"at\": {}, \"cells\": [{}]}}]", g.below(frames), xy());
        std::string toggle = fmt::format("[{{\"at\": {}, \"cells\": [{}, {}]}}]", g.below(frames), xy(), xy());
        fields.push_back("\"frames\": {\"set\": " + set + ", \"clear\": " + clear + ", \"toggle\": " + toggle + "}");
      }
    }
    // From here on the fields apply to every level, transitions included. The win target is
    // numbered 1 to normal_levels and may be the level itself.
    if (g.chance(40)) {
      fields.push_back(fmt::format("\"exit\": {{\"win\": {{\"to\": \"第{}关\"}}, \"end\": {{\"to\": \"@next\", "
                                   "\"reset\": {{\"lights\": true}}, \"screenEvent\": {{\"key\": \"k\"}}}}}}",
                                   1 + g.below(normal_levels)));
    }
    if (g.chance(30)) fields.push_back(R"("rule": {"timeLimit": 1, "lives": 2, "moveReward": 0.25})");
    if (g.chance(35)) {
      fields.push_back(fmt::format(R"("audio": [{{"resource": "bgm", "at": 0}}, {{"resource": "bgm", "layer": "效果", "at": {}, "gain": 0.5, "offsetMs": 7, "mute": {}}}])",
                                   g.below(frames < 40 ? frames : 40), g.chance(50) ? "true" : "false"));
    }
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) joined += (i ? ", " : "") + fields[i];
    // Names depend on the position alone, so a second master generated over the first reuses 第1关,
    // 第2关 and so on, and its compile meets levels of the same name already stored.
    s += level(fmt::format("第{}关", li + 1), "{" + joined + "}");
  }
  return s;
}

// expected[i] is the digest after masters[i] was compiled on top of all the masters before it, so
// both lists need the same length and order.
struct Case {
  const char* name;
  std::vector<std::string> masters;
  std::vector<std::string> expected;
};

std::vector<Case> written_cases() {
  const std::string component = level("元件 · 块", R"({"parts": [{"element": "蓝"}, {"element": "红", "at": [1, 0]}]})");
  std::string bench = component, bench_short;
  for (int i = 0; i < 3; ++i) {
    // Taken before the second level is appended, so the short master holds the component and the
    // first level only.
    if (i == 1) bench_short = bench;
    // The loop index goes into the blue value of the STATIC, so the three levels differ in content
    // as well as in name.
    bench += level("第" + std::to_string(i + 1) + "关", R"({"grid": [20, 20], "totalFrames": 120,
      "layers": [{"name": "底纹"}, {"name": "玩法"}],
      "objects": [{"layer": "底纹", "element": "STATIC", "rgb": [10, 20, )" + std::to_string(i) + R"(], "pattern": "checkerboard"},
        {"layer": "玩法", "element": "蓝", "at": [[1, 1], [2, 2], [3, 3], [4, 4], [5, 5]]},
        {"layer": "玩法", "element": "红", "at": [[10, 1], [11, 2], [12, 3]]},
        {"layer": "玩法", "asset": "块", "at": [[15, 15]], "id": "boss"}],
      "animations": [{"layer": "玩法", "from": 0, "to": 59, "move": [1, 0], "step": 30},
        {"layer": "玩法", "from": 60, "to": 119, "move": [0, 1], "step": 30}],
      "frames": {"cells": [{"layer": "玩法", "frame": 30, "id": "runner", "x": 0, "y": 19, "ref": "绿"},
        {"layer": "玩法", "frame": 90, "id": "runner", "x": 19, "y": 19, "easing": "easeOut"}]},
      "audio": [{"resource": "bgm", "at": 0}, {"resource": "bgm", "layer": "效果", "at": 60, "gain": 0.5}]})");
  }
  // The grid is 6 by 5, so mixing up width and height would show, and the set event reaches its
  // far corner [5, 4]. Cell [2, 2] is toggled at frames 2 and 7. The second level has a palette
  // but neither a flow nor a totalFrames.
  const std::string automatic =
      component + level("自动", R"({"grid": [6, 5], "totalFrames": 12, "palette": [[255, 0, 0], [0, 0, 255], [9, 9, 9]],
        "flow": {"speed": 0.75},
        "objects": [{"element": "STATIC", "rgb": [1, 2, 3], "pattern": "border"}, {"element": "蓝", "at": [[1, 1], [2, 2]]},
          {"element": "红", "pattern": "diagonal"}, {"asset": "块", "at": [[3, 3]]}, {"element": "SAFE", "at": [[4, 1]]}],
        "animations": [{"element": "蓝", "from": 0, "to": 6, "move": [1, 0], "step": 2}],
        "frames": {"set": [{"at": 3, "cells": [[0, 0, "蓝"], [5, 4, "SAFE"]]}], "clear": [{"at": 5, "cells": [[1, 1]]}],
                   "toggle": [{"at": 2, "cells": [[2, 2], [4, 1]]}, {"at": 7, "cells": [[2, 2]]}]}})") +
      level("无流", R"({"grid": [6, 5], "palette": [[10, 20, 30], [40, 50, 60]],
        "objects": [{"element": "TRAP", "pattern": "checkerboard"}]})");
  // The second layer is addressed both by its name and by its own id L_p, one object lists [1, 1]
  // twice, and "ghost" exists only as a cell. The second level uses "hero" and "boss" again, so
  // both ids are claimed twice in one master.
  const std::string declared = component + level("甲", R"({"grid": [5, 5], "totalFrames": 10,
        "layers": [{"name": "底", "locked": true}, {"name": "玩", "id": "L_p", "visible": false}],
        "objects": [{"layer": "底", "element": "STATIC", "rgb": [7, 8, 9], "pattern": "all"},
          {"layer": "L_p", "element": "蓝", "at": [[1, 1], [1, 1], [2, 1]], "id": "hero", "params": {"b": [1, {"c": 2.5}], "a": "x"}},
          {"layer": "玩", "asset": "块", "at": [[3, 3]], "id": "boss", "params": {"hp": 4}}],
        "animations": [{"layer": "玩", "from": 2, "to": 8, "move": [-1, 2], "step": 3}],
        "frames": {"cells": [
          {"layer": "玩", "frame": 4, "id": "hero", "x": 4, "y": 4, "easing": "linear", "easeAmount": 30, "rotation": 12.5,
           "scaleX": 2, "scaleY": 0.5, "alpha": 0.25, "rotations": 1, "path": [[0, 0], [1.5, 2.75]], "params": {"z": null}},
          {"layer": "玩", "frame": 6, "id": "ghost", "x": 0, "y": 4, "ref": "STATIC", "rgb": [200, 100, 0], "visible": false},
          {"layer": "底", "frame": 1, "x": 2, "y": 2, "ref": "红"}]}})") +
      level("乙", R"({"grid": [5, 5], "layers": [{"name": "玩"}],
        "objects": [{"layer": "玩", "element": "红", "at": [[0, 0]], "id": "hero"}, {"layer": "玩", "element": "SAFE", "at": [[4, 4]], "id": "boss"}],
        "exit": {"lose": {"to": "甲", "sfx": "bgm", "reset": {"score": true, "lives": false}}}})");
  // The end exits of 一 and 二 lead to each other, so the levels form a loop. This master has no
  // component.
  const std::string transitions =
      level("一", R"({"grid": [3, 3], "objects": [{"element": "SAFE", "at": [[0, 0]]}], "rule": {"timeLimit": 99, "mode": "score"},
        "exit": {"end": {"to": "二", "sfx": "bgm", "clip": "big"}, "win": {"to": "@next"}, "lose": {"sfx": "无"}}})") +
      level("二", R"({"grid": [3, 3], "objects": [{"element": "SAFE", "at": [[1, 1]]}], "exit": {"end": {"to": "一"}}})") +
      level("转", R"({"grid": [3, 3], "type": "transition", "slot": "big", "exit": {"end": {"to": "一"}}})");
  // Two full layers of 30 by 30 make 900 placements each, 1800 in all.
  std::string large = level("大", R"({"grid": [30, 30], "totalFrames": 60, "layers": [{"name": "底"}, {"name": "玩"}],
        "objects": [{"layer": "底", "element": "STATIC", "rgb": [1, 2, 3], "pattern": "all"},
                    {"layer": "玩", "element": "TRAP", "pattern": "all"}]})");
  // Ids that share long beginnings, end inside one another or differ only
  // past eight bytes; one id on two layers; ids another level owns already
  // ("hero@lv_c1" is taken when 二 renames its "hero"); several cells of one
  // object on one frame and out of frame order; animations past the grid's
  // edge; assets with params. Then 二 alone changes (its rows are given back
  // and taken again).
  auto ids_level = [](const std::string& second_at) {
    // Only the place of the "hero" in 二 comes from the argument. 一 and 三 have the same text for
    // every argument.
    return level("一", R"({"grid": [6, 6], "totalFrames": 20, "layers": [{"name": "A"}, {"name": "B"}],
        "objects": [{"layer": "A", "element": "蓝", "at": [[0, 0], [1, 0]], "id": "hero"},
          {"layer": "A", "element": "红", "at": [[2, 0]], "id": "hero@lv_c1"},
          {"layer": "B", "element": "红", "at": [[3, 3]], "id": "hero"},
          {"layer": "A", "asset": "块", "at": [[4, 4]], "id": "abcdefghi", "params": {"hp": 3}},
          {"layer": "B", "asset": "块", "at": [[5, 5]], "id": "abcdefgh"},
          {"layer": "A", "element": "TRAP", "at": [[1, 1]], "id": "abcdefghij"},
          {"layer": "B", "element": "SAFE", "at": [[2, 2]], "id": "abcdefgh\u00e9"},
          {"layer": "B", "element": "蓝", "at": [[0, 5]], "id": "a"},
          {"layer": "B", "element": "蓝", "at": [[1, 5]], "id": "ab"},
          {"layer": "A", "element": "红", "at": [[2, 5]], "id": "Z"},
          {"layer": "A", "element": "蓝", "at": [[3, 5]], "id": "\u00e9"},
          {"layer": "A", "element": "STATIC", "rgb": [4, 5, 6], "pattern": "border"},
          {"layer": "B", "element": "SAFE", "pattern": "diagonal"}],
        "animations": [{"layer": "A", "from": 0, "to": 12, "move": [5, -4], "step": 2},
          {"layer": "B", "from": 3, "to": 9, "move": [-7, 0], "step": 3}],
        "frames": {"cells": [{"layer": "A", "frame": 4, "id": "hero", "x": 5, "y": 5, "easing": "linear"},
          {"layer": "A", "frame": 4, "id": "hero", "x": 4, "y": 5, "ref": "红"},
          {"layer": "A", "frame": 2, "id": "hero", "x": 3, "y": 3},
          {"layer": "B", "frame": 0, "id": "hero", "x": 1, "y": 1, "visible": false},
          {"layer": "B", "frame": 8, "id": "runner", "x": 2, "y": 0},
          {"layer": "B", "frame": 6, "id": "runner", "x": 0, "y": 0, "ref": "块", "params": {"a": 1}},
          {"layer": "A", "frame": 0, "id": "abcdefghi", "x": 4, "y": 3, "params": {"z": 2}},
          {"layer": "A", "frame": 3, "x": 2, "y": 2, "ref": "SAFE"}]}})") +
           level("二", R"({"grid": [6, 6], "totalFrames": 6, "layers": [{"name": "A"}],
        "objects": [{"layer": "A", "element": "蓝", "at": [)" + second_at + R"(], "id": "hero"},
          {"layer": "A", "element": "红", "at": [[1, 1]], "id": "abcdefghij"},
          {"layer": "A", "element": "SAFE", "at": [[0, 0]]}],
        "frames": {"cells": [{"layer": "A", "frame": 2, "id": "a", "x": 5, "y": 0, "ref": "TRAP"}]}})") +
           level("三", R"({"grid": [6, 6], "objects": [{"element": "SAFE", "at": [[0, 0]]}, {"asset": "块", "at": [[1, 1]]}]})");
  };
  const std::string ids = component + ids_level("[2, 2]"), ids_moved = component + ids_level("[3, 2]");
  // A master without audio keeps the stored audio layers; a changed master
  // rebuilds what changed, keeps the rest and removes the stale levels.
  std::string bench_no_audio = bench;
  // Each pass cuts from the comma before "audio" up to and including the array's closing bracket.
  // The + 1 covers that bracket of the "]}" found and leaves the brace, which still closes the
  // level. The search text must match the line break and six spaces used in the bench levels, or
  // nothing is removed.
  for (std::size_t at; (at = bench_no_audio.find(",\n      \"audio\"")) != std::string::npos;)
    bench_no_audio.erase(at, bench_no_audio.find("]}", at) + 1 - at);
  // A master listed twice is compiled over its own result. It still needs two digests, since the
  // report and the compile record are hashed along with the rows.
  return {
      {"bench levels, then the same without audio, then shorter", {bench, bench_no_audio, bench_short},
       {"1c902bf5d157f982", "74ac15a7361d3ef0", "dddc2ba335cdd990"}},
      {"automatic layers", {automatic, automatic}, {"7235cb8e2551bc69", "5045044f04bdaaaa"}},
      {"declared layers and shared ids", {declared, declared + level("丙", R"({"grid": [5, 5], "layers": [{"name": "玩"}],
        "objects": [{"layer": "玩", "element": "蓝", "at": [[2, 2]], "id": "hero"}]})")},
       {"4984d32cf2b32d32", "47cb3bd225ce4710"}},
      {"transitions and exits", {transitions}, {"34bd4d0e64b9564a"}},
      {"two layers filling a grid", {large}, {"fb28432b77f9b88a"}},
      {"ids in byte order, shared and renamed ids, cells and wrapping animations", {ids, ids, ids_moved},
       {"04a6b3a4827f7059", "785d6db2f2729026", "11470e455d0ca321"}},
  };
}

TEST(CompileOutput, WrittenMastersGiveTheSameRows) {
  // Every case starts from a fresh project, so cases do not affect one another and their order is
  // free.
  for (const auto& c : written_cases()) {
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    EXPECT_EQ(digests_of(c.masters), c.expected) << c.name;
  }
}

TEST(CompileOutput, GeneratedMastersGiveTheSameRows) {
  // Each seed: a master, then a second one over it (same grid).
  const std::vector<std::string> expected = {
      "335fe3dfe402a7f8", "a3bc25fb0722a445", "7917a36bc23d02b7", "9b477dd108d8c8c8", "964e1acee707408d",
      "8cd865318eec8bac", "c8b443c79ab44f8c", "42567c2d67792c59", "49e88f83eced0030", "2b10625fa59c8569",
      "e5a0bc8784b5094b", "12946dba6ab76375", "239e50c8a35acff3", "ee4297ebafa980f7", "a31b0152c94ae618",
      "7bdfbcf7d0d336c7", "43f9ee9627ab29eb", "bc734ed6a1ee1049", "ca03ffc66b5e1299", "2b0682519ffe3651",
      "cf12c7b5b9664b13", "0e9df17a26fd9aed", "ac5a2b94a6177f83", "f356f8c0ea70b7df", "fc467026cf9d79a7",
      "ae8b9061a986d46e", "0bcf277040197ffc", "ca61f2000362b6a6", "e8703c55141fdcc7", "574e5fcbae6b83cb",
      "33fb23d27147b945", "2b72b7be74ecc43e",
  };
  // Digests are collected flat, two for each of the 16 seeds, 32 in all. A mismatch at index 9
  // therefore belongs to seed 5 and its second master.
  std::vector<std::string> got;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    Gen g(seed);
    // Drawn once, from 2 to 9, and shared by both masters of the seed.
    const std::uint32_t side = 2 + g.below(8);
    // The two masters are built in separate statements because they share one generator: the
    // second continues where the first stopped, so swapping them would change both.
    const std::string first = random_master(g, side, 1 + g.below(5));
    const std::string second = random_master(g, side, 1 + g.below(5));
    for (auto& d : digests_of({first, second})) got.push_back(d);
  }
  EXPECT_EQ(got, expected);
}

// Many small levels compiled again and again into one project: unchanged,
// one edited, two swapped, one renamed, some dropped. Which levels are kept,
// rebuilt and removed follows from the compile record.
TEST(CompileOutput, ManyLevelsRecompiledGiveTheSameRows) {
  // The index, not the name, decides a level's shape. Multiples of 3 leave out layers, and
  // multiples of 5 carry their own id, so 0, 15 and 30 do both.
  auto small = [](int i, const std::string& name, int trap_x) {
    const std::string layers = i % 3 == 0 ? "" : R"("layers": [{"name": "玩"}], )";
    const std::string layer = i % 3 == 0 ? "" : R"("layer": "玩", )";
    const std::string id = i % 5 == 0 ? "\"id\": \"lv_own" + std::to_string(i) + "\", " : "";
    return level(name, "{" + id + R"("grid": [4, 4], "totalFrames": 30, )" + layers + R"("objects": [{)" + layer +
                           R"("element": "TRAP", "at": [[)" + std::to_string(trap_x) + R"(, 1], [2, 2]]}]})");
  };
  constexpr int kCount = 40;
  // The order decides where a level stands, while its content follows its index. A renamed index
  // of -1 matches no level.
  auto master = [&](const std::vector<int>& order, int edited, int renamed) {
    std::string s;
    for (int i : order)
      s += small(i, i == renamed ? "改名" + std::to_string(i) : "L" + std::to_string(i), i == edited ? 3 : i % 4);
    return s;
  };
  std::vector<int> order(kCount);
  for (int i = 0; i < kCount; ++i) order[i] = i;
  std::vector<int> swapped = order;
  // Level 20 carries its own id and level 7 does not, so the swap moves one of each kind.
  std::swap(swapped[7], swapped[20]);
  // Copied from the first order, not the swapped one: levels 0 to 30 remain, and 7 and 20 return
  // to their old places in the same compile that drops the last nine.
  const std::vector<int> fewer(order.begin(), order.begin() + kCount - 9);
  // Each master is compiled over what the ones before it left, so the sequence matters. Level 25
  // is the renamed one. Being a multiple of 5 it keeps the id lv_own25 while its name changes.
  const std::vector<std::string> masters = {
      master(order, -1, -1),    master(order, -1, -1),  master(order, 11, -1),
      master(swapped, 11, -1),  master(swapped, 11, 25), master(fewer, 11, 25),
  };
  const std::vector<std::string> expected = {"de094e55fe66388b", "c926a4e9587ec067", "f7f948c9e2bc8eef",
                                             "904d4705386fa098", "498495db34f5c86d", "19bfcb09878f0af8"};
  EXPECT_EQ(digests_of(masters), expected);
}

}  // namespace
}  // namespace tavik::compile
