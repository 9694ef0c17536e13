// A master whose file name is as long as a file name may be: a save that
// rewrites it writes it in place, and one stopped at any step is finished
// from its journal, leaving nothing of its own behind.
#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/export/export.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavik::export_ {
namespace {

namespace lfs = std::filesystem;

lfs::path long_u8(const std::string& s) { return lfs::path(std::u8string(s.begin(), s.end())); }

// "01-" + `wide` three-byte characters + ASCII to fill + ".md": `bytes` long.
std::string long_master(std::size_t bytes, std::size_t wide) {
  std::string n = "01-";
  for (std::size_t i = 0; i < wide; ++i) n += "段";
  while (n.size() + 3 < bytes) n += 'x';
  return n + ".md";
}

struct LongMasterProject {
  store::testing::TempDir dir;
  store::PoolPtr pool = store::open(dir / "project.db");
  std::string name;
  lfs::path levels() const { return dir.path() / long_u8("关卡"); }

  explicit LongMasterProject(std::string master) : name(std::move(master)) {
    store::Canvas c;
    c.id = "lv_b";
    c.name = "中段";
    c.ord = 0;
    c.width = 5;
    c.height = 5;
    store::upsert_canvas(*pool, c);
    lfs::create_directories(levels());
    std::ofstream(levels() / long_u8(name), std::ios::binary)
        << "## 第 1 关 · 中段\n\n```json\n{\"grid\": [3, 3]}\n```\n\n说明\n";
    compile::CompiledIndex record;
    record.levels.emplace_back("中段", 0);
    record.ids["中段"] = "lv_b";
    compile::save_compiled_index(record, dir.path());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : lfs::directory_iterator(levels())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string text() const { return fsx::read_file(levels() / long_u8(name)); }
};

TEST(SaveLongMasterName, ALongMasterIsRewrittenInPlace) {
  for (const auto& [bytes, wide] : std::vector<std::pair<std::size_t, std::size_t>>{
           {200, 0}, {209, 60}, {247, 0}, {247, 80}, {250, 81}, {255, 0}, {255, 83}}) {
    const std::string name = long_master(bytes, wide);
    SCOPED_TRACE(std::to_string(bytes) + " bytes, " + std::to_string(wide) + " wide");
    ASSERT_EQ(name.size(), bytes);
    ASSERT_LE(name.size(), static_cast<std::size_t>(NAME_MAX));
    LongMasterProject p(name);
    try {
      const auto report = export_masters(*p.pool, p.dir.path());
      EXPECT_EQ(report.files, std::vector<std::string>{"关卡/" + name});
    } catch (const Error& e) {
      ADD_FAILURE() << e.message();
      continue;
    }
    EXPECT_EQ(p.files(), std::vector<std::string>{name});
    EXPECT_NE(p.text().find("\"grid\": [5,5]"), std::string::npos) << p.text();
    EXPECT_NE(p.text().find("说明"), std::string::npos) << p.text();
  }
}

// Stopped at each of its steps, as a kill would stop it: the next finish
// puts the same text in place and removes what the save staged.
TEST(SaveLongMasterName, AStoppedSaveOfALongMasterIsFinished) {
  const std::string name = long_master(253, 82);
  std::string whole;
  int steps = 0;
  {
    LongMasterProject p(name);
    export_masters(*p.pool, p.dir.path());
    whole = p.text();
    steps = testing::steps_of_last_save();
  }
  ASSERT_GT(steps, 1);
  for (int at = 1; at <= steps; ++at) {
    SCOPED_TRACE(at);
    LongMasterProject p(name);
    testing::stop_save_at(at);
    bool stopped = false;
    try {
      export_masters(*p.pool, p.dir.path());
    } catch (const testing::SaveStopped&) {
      stopped = true;
    }
    testing::stop_save_at(0);
    EXPECT_TRUE(stopped);
    finish_unfinished_save(p.dir.path(), p.pool.get());
    EXPECT_EQ(p.files(), std::vector<std::string>{name});
    // Stopped before its journal was written, the save changed nothing;
    // after, it is done.
    const std::string now = p.text();
    EXPECT_TRUE(now == whole || now.find("[3, 3]") != std::string::npos) << now;
    EXPECT_FALSE(has_unfinished_save(p.dir.path()));
  }
}

}  // namespace
}  // namespace tavik::export_
