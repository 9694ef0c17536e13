// tavik: no-unity (its level() helper differs from roundtrip_test's)
// The master text the export writes for a wide range of frame documents,
// compared with the text recorded in testdata/export_digests.txt (one digest
// per case). The documents are compiled levels, then the same documents with
// values changed at random: kept well formed (other numbers, elements left
// out or repeated, keys given twice) or turned into values of other types.
//
// Each document that is read straight from its text into typed records is
// also read as a generic value: the records must agree.
//
// After a deliberate change of the written text, record the digests again:
//   TAVIK_WRITE_EXPORT_DIGESTS=1 ./engine_tests --gtest_filter='ExportText*'
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/export/frames_check.hpp"
#include "engine/engine/export/level.hpp"
#include "engine/engine/export/test_util.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace tavik::export_ {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

const char* const kDigestFile = TAVIK_SOURCE_DIR "/engine/engine/export/testdata/export_digests.txt";

std::string level(const std::string& name, const std::string& text) {
  return "## " + name + "\n```json\n" + text + "\n```\n\n";
}

const std::string kComponent =
    level("元件 · 小怪", R"({"parts": [{"element": "TRAP", "at": [0, 0]}, {"element": "SAFE", "at": [1, 0]}]})");

// Projects of a few levels each (of one grid, as a project's levels are):
// flowing palettes, moves (one run and a relay), events, decorations,
// components, audio, declared layers.
const std::string kProjects[] = {
    level("流", R"({"grid": [5, 4], "totalFrames": 16, "objects": [{"element": "ELIMINATE", "at": [[0, 0], [2, 1]]},
        {"element": "TRAP", "at": [[4, 3]]}, {"element": "STATIC", "rgb": [10, 20, 30], "at": [[1, 1]]},
        {"asset": "小怪", "at": [[2, 2]]}], "palette": [[255, 0, 0], [0, 0, 255]], "flow": {"speed": 0.5},
        "frames": {"set": [{"at": 5, "cells": [[3, 3, "TRAP"]]}], "clear": [{"at": 9, "cells": [[0, 0]]}]},
        "audio": [{"resource": "bgm", "at": 2, "gain": 0.25}]})") +
        level("静", R"({"grid": [5, 4], "objects": [{"element": "SAFE", "at": [[0, 0]]}],
        "palette": [[1, 2, 3], [4, 5, 6]], "exit": {"lose": {"to": "流", "sfx": "boom"}}})"),
    level("移", R"({"grid": [6, 6], "totalFrames": 20,
        "objects": [{"element": "ELIMINATE", "at": [[0, 0], [2, 0]]}, {"element": "TRAP", "at": [[0, 3], [1, 3]]}],
        "animations": [{"element": "ELIMINATE", "from": 0, "to": 9, "move": [1, 0], "step": 2}]})") +
        level("接", R"({"grid": [6, 6], "totalFrames": 30, "objects": [{"element": "TRAP", "at": [[0, 1], [3, 4]]},
        {"element": "STATIC", "rgb": [5, 5, 5], "at": [[5, 5]]}],
        "animations": [{"element": "TRAP", "from": 0, "to": 8, "move": [1, 0], "step": 4},
                       {"element": "TRAP", "from": 12, "to": 20, "move": [0, 1], "step": 2}]})"),
    level("闪", R"({"grid": [4, 4], "totalFrames": 30, "objects": [{"element": "SAFE", "at": [[1, 1], [2, 2]]},
        {"asset": "小怪", "at": [[0, 3]]}],
        "frames": {"set": [{"at": 5, "cells": [[3, 3, "TRAP"]]}, {"at": 15, "cells": [[1, 1, "SAFE"]]}],
                   "clear": [{"at": 10, "cells": [[3, 3], [1, 1]]}, {"at": 20, "cells": [[2, 2]]}]}})") +
        level("彩", R"({"grid": [4, 4], "totalFrames": 12, "objects": [{"element": "TRAP", "pattern": "checkerboard"}],
        "palette": [[9, 9, 9], [200, 0, 0], [0, 80, 0]], "flow": {"speed": 1}})"),
    level("层", R"({"grid": [6, 6], "totalFrames": 24, "layers": [{"name": "底"}, {"name": "玩", "locked": true}],
        "objects": [{"layer": "底", "element": "STATIC", "rgb": [1, 2, 3], "at": [[0, 0], [1, 0]]},
                    {"layer": "玩", "element": "TRAP", "at": [[1, 1], [2, 2]]}, {"layer": "玩", "asset": "小怪", "at": [[4, 4]]}],
        "frames": {"cells": [{"layer": "玩", "frame": 4, "id": "r", "x": 0, "y": 0, "ref": "SAFE"},
                             {"layer": "玩", "frame": 20, "id": "r", "x": 5, "y": 5, "easing": "linear", "alpha": 0.5}]},
        "animations": [{"layer": "底", "from": 0, "to": 12, "move": [1, 0], "step": 3}]})") +
        level("立", R"({"grid": [6, 6], "objects": [{"element": "TRAP", "at": [[0, 0], [3, 2]]},
        {"element": "STATIC", "rgb": [7, 8, 9], "at": [[1, 1]]}, {"asset": "小怪", "at": [[1, 2]]}]})"),
};

using tavik::export_::testing::all_nodes;

// Changes one node of the document; `how` picks the kind of change.
void mutate(json& doc, int how, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::vector<json*> nodes;
  all_nodes(doc, nodes);
  std::vector<json*> wanted;
  for (json* n : nodes) {
    if ((how == 0 && n->is_number_unsigned()) || (how == 1 && n->is_array() && !n->empty()) ||
        (how == 2 && n->is_string()) || how == 3)
      wanted.push_back(n);
  }
  if (wanted.empty()) return;
  json& n = *wanted[pick(wanted.size())];
  static const json kOthers[] = {json(nullptr), json(-1),     json(1.5),           json("x"), json::array(),
                                 json::object(), json(true), json(4294967296u), json(300), json::array({1, 2, 3}),
                                 json(2.0),      json(false)};
  switch (how) {
    case 0: n = std::uint64_t{pick(7) * (pick(3) == 0 ? 3 : 1)}; break;
    case 1:
      if (pick(2) == 0) n.erase(pick(n.size()));
      else n.insert(n.begin() + static_cast<std::ptrdiff_t>(pick(n.size())), n[pick(n.size())]);
      break;
    case 2: {
      std::vector<json*> strings;
      for (json* s : nodes)
        if (s->is_string()) strings.push_back(s);
      n = *strings[pick(strings.size())];
      break;
    }
    default: n = kOthers[pick(std::size(kOthers))]; break;
  }
}

// A key written twice in the document text: the second one counts.
std::string repeat_a_key(const std::string& text, std::mt19937& rng) {
  static const char* const kKeys[] = {"\"x\":", "\"y\":", "\"frame\":", "\"id\":", "\"rgb\":", "\"kind\":"};
  const std::string key = kKeys[std::uniform_int_distribution<std::size_t>(0, std::size(kKeys) - 1)(rng)];
  std::vector<std::size_t> at;
  for (auto p = text.find(key); p != std::string::npos; p = text.find(key, p + 1)) at.push_back(p);
  if (at.empty()) return text;
  const std::size_t p = at[std::uniform_int_distribution<std::size_t>(0, at.size() - 1)(rng)];
  static const char* const kValues[] = {"3", "\"q\"", "null", "[1,2,3]", "0"};
  const std::string value = kValues[std::uniform_int_distribution<std::size_t>(0, std::size(kValues) - 1)(rng)];
  return text.substr(0, p) + key + value + "," + text.substr(p);
}

// What one export gave: every written file, the removed ones, the warnings
// and the log, or the error it threw.
std::string export_digest(store::Pool& pool, const stdfs::path& dir) {
  std::string all;
  log::Capture log;
  try {
    auto report = export_masters(pool, dir);
    for (const auto& f : report.files)
      all += f + "\n" + fsx::read_file(dir / stdfs::path(std::u8string(f.begin(), f.end()))) + "\n";
    for (const auto& r : report.removed) all += "removed " + r + "\n";
    for (const auto& w : report.warnings) all += "warning " + w + "\n";
    all += "audio " + std::to_string(report.audio_clips) + "\n";
  } catch (const std::exception& e) {
    all += std::string("error ") + e.what() + "\n";
  }
  all += log.all();
  return hash::hex16(hash::fnv1a64(all));
}

struct Outcome {
  std::vector<std::string> digests;
  std::vector<std::string> differences;  // documents whose two readings differ
  std::size_t plain = 0;                 // documents read straight from their text
};

void check_reading(const std::string& text, const KindsMap& kinds, Outcome& out) {
  auto plain = read_frame_doc(text, kinds);
  if (!plain) return;
  ++out.plain;
  const std::string diff = frame_doc_difference(*plain, frame_doc_of(json::parse(text), kinds));
  if (!diff.empty()) out.differences.push_back(diff + " in " + text);
}

Outcome run_cases() {
  Outcome out;
  std::vector<std::string>& digests = out.digests;
  std::mt19937 rng(37);
  for (const auto& project : kProjects) {
    store::testing::TempDir dir;
    auto pool = store::open(dir / "project.db");
    store::testing::add_bgm(*pool, "res_0000000000b1", 'b');
    // The component in a master of its own, as a project keeps it.
    stdfs::create_directories(dir / stdfs::path(u8"关卡"));
    fsx::atomic_write(dir / stdfs::path(u8"关卡") / "00-components.md", kComponent);
    {
      log::Capture quiet;
      compile::compile_masters(*pool, kComponent + project, dir.path(), "qvx", {});
    }
    digests.push_back(export_digest(*pool, dir.path()));
    const KindsMap kinds = element_kinds(store::list_elements(*pool));
    std::vector<std::pair<std::string, std::string>> docs;
    for (const auto& c : store::list_canvases(*pool))
      if (auto text = store::load_frames(*pool, c.id)) docs.emplace_back(c.id, *text);
    for (int i = 0; i < 120; ++i) {
      const auto& [id, text] = docs[static_cast<std::size_t>(i) % docs.size()];
      std::string changed;
      if (i % 6 == 5) {
        changed = repeat_a_key(text, rng);
      } else {
        json doc = json::parse(text);
        const int how = i % 6 == 4 ? 3 : i % 6 % 3;
        for (int k = 0; k < 1 + i % 3; ++k) mutate(doc, how, rng);
        changed = doc.dump();
      }
      store::save_frames(*pool, id, changed);
      digests.push_back(export_digest(*pool, dir.path()));
      check_reading(changed, kinds, out);
      store::save_frames(*pool, id, text);
    }
  }
  return out;
}

TEST(ExportText, SameTextOverVariedFrameDocuments) {
  const Outcome outcome = run_cases();
  const auto& digests = outcome.digests;
  for (const auto& d : outcome.differences) ADD_FAILURE() << d;
  EXPECT_GT(outcome.plain, 200u);  // most changed documents keep the plain form
  if (std::getenv("TAVIK_WRITE_EXPORT_DIGESTS")) {
    std::ofstream out(kDigestFile, std::ios::binary);
    for (const auto& d : digests) out << d << "\n";
    GTEST_SKIP() << "recorded " << digests.size() << " digests";
  }
  std::vector<std::string> want;
  {
    std::istringstream in(fsx::read_file(kDigestFile));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) want.push_back(line);
  }
  ASSERT_EQ(digests.size(), want.size());
  for (std::size_t i = 0; i < digests.size(); ++i) EXPECT_EQ(digests[i], want[i]) << "case " << i;
}

TEST(ExportText, PlainFormOfTheFrameDocument) {
  // Read straight from the text only when every value the export looks at
  // has its plain type; else (none) the document is read as a generic value.
  const KindsMap kinds{{"trap", "TRAP"}, {"deco", "STATIC"}};
  auto doc = [](const std::string& object, const std::string& more = "") {
    return R"({"layers":[{"id":"L_trap","locked":false})" + more +
           R"(],"tracks":[{"layerId":"L_trap","endFrame":9,"keyframes":[{"frame":0,"easing":"hold","objects":[)" +
           object + "]}]}],\"v\":2}";
  };
  const std::string obj = R"({"id":"i_c1","ref":{"kind":"element","id":"trap"},"x":1,"y":2)";
  const struct {
    std::string text;
    bool plain;
  } cases[] = {
      {doc(obj + "}"), true},
      {doc(obj + R"(,"rgb":[1,2,3],"visible":false,"params":{"a":[1,{"b":null}]},"colorMode":"EXPLICIT"})"), true},
      {doc(obj + R"(,"rgb":null,"visible":null})"), true},
      {doc(R"({"id":"i_c\u00e9","ref":{"kind":"element","id":"t\"rap"},"x":1,"y":2})"), true},
      {doc(obj + "}", R"(,{"id":"A","kind":"audio","name":"鼓","visible":false})"), true},
      {doc(obj + R"(,"x":3})"), false},                  // a key given twice
      {doc(obj + R"(,"rgb":[1,2]})"), false},
      {doc(obj + R"(,"rgb":[1,2,300]})"), false},
      {doc(obj + R"(,"visible":1})"), false},
      {doc(R"({"id":"i_c1","ref":{"kind":"element","id":"trap"},"x":2.0,"y":2})"), false},
      {doc(R"({"id":"i_c1","ref":{"kind":"element","id":"trap"},"x":-1,"y":2})"), false},
      {doc(R"({"id":"i_c1","ref":{"kind":"element","id":"trap"},"x":4294967296,"y":2})"), false},
      {doc(R"({"id":"i_c1","ref":{"kind":"element","id":"trap","n":1},"x":1,"y":2})"), false},
      {doc(R"({"id":"i_c1","x":1,"y":2})"), false},  // no reference
      {doc(obj + "}", R"(,{"id":"底","visible":true})"), false},  // a declared graphic layer
      {R"({"tracks":[{"layerId":"L_trap","keyframes":[{"objects":[]}]}]})", false},  // no frame
      {R"([{"tracks":[]}])", false},
      {R"({"tracks":[})", false},
      {R"({"totalFrames":12,"tracks":[{"layerId":"A","keyframes":[{"frame":3,"sound":{"resourceId":"r","offsetMs":40,"gain":1}}]}]})",
       true},
  };
  for (const auto& c : cases) {
    auto plain = read_frame_doc(c.text, kinds);
    EXPECT_EQ(plain.has_value(), c.plain) << c.text;
    if (plain) {
      EXPECT_EQ(frame_doc_difference(*plain, frame_doc_of(json::parse(c.text), kinds)), "") << c.text;
    }
  }
  auto escaped = read_frame_doc(cases[3].text, kinds);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->tracks[0].keyframes[0].objects[0].id, "i_cé");
  EXPECT_EQ(escaped->tracks[0].keyframes[0].objects[0].ref_id, "t\"rap");
}

}  // namespace
}  // namespace tavik::export_
