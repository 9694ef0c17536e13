// What a compile says of levels that share one name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "engine/engine/compile/compile.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::compile {

// The line naming a shared name names its first places and how many more,
// however many levels share it.
TEST(SharedNameLine, NamesTheFirstPlacesAndHowManyMore) {
  struct Case {
    int count;
    const char* places;  // as the line writes them
  };
  const Case cases[] = {
      {2, "（第 2 关、第 3 关）"},
      {5, "（第 2 关、第 3 关、第 4 关、第 5 关、第 6 关）"},
      {6, "（第 2 关、第 3 关、第 4 关、第 5 关、第 6 关，另有 1 关）"},
      {400, "（第 2 关、第 3 关、第 4 关、第 5 关、第 6 关，另有 395 关）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    store::testing::TempDir dir;
    auto db = store::open(dir / "data.sqlite");
    for (const auto& e : library::builtin_elements()) store::upsert_element(*db, e);
    std::string text = "## 头\n```json\n{\"grid\": [3, 3]}\n```\n";
    for (int i = 0; i < c.count; ++i) text += "## 同\n```json\n{}\n```\n";
    const auto report = compile_masters(*db, text, std::nullopt, "qvx", {});
    std::string line;
    for (const auto& w : report.warnings)
      if (w.find("都叫「同」") != std::string::npos) line = w;
    ASSERT_FALSE(line.empty()) << ::testing::PrintToString(report.warnings);
    EXPECT_NE(line.find(fmt::format("有 {} 关都叫「同」{}：", c.count, c.places)), std::string::npos) << line;
    EXPECT_LT(line.size(), 400u) << line;
  }
}

}  // namespace tavik::compile
