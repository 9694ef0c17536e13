/*
 * Checks the stage_list_content tool against projects in which a folder or file has been replaced
 * by a link. Each case builds a project and a second tree next to it, plants its links, and
 * compares the two returned lists with the expected ones. Files of the second tree are named
 * "theirs", so a followed link would show up in the result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "editor/mcp/test_support.hpp"
#include "editor/stage/files.hpp"

namespace tavik::stage_mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A content listing never goes through a link at src, src/scenes or assets,
// nor names a file behind a link that leads out of the project; the files
// of the project itself are listed as before.
TEST(McpListContent, LinksOnTheWayAreNeverFollowed) {
  struct Case {
    const char* name;
    // Puts the links of the case into project, pointing at other. It runs after both trees are
    // filled.
    std::function<void(const fs::path& project, const fs::path& other)> plant;
    json scenes;
    json assets;
  };
  // A link at one place empties only the list it belongs to: with src or src/scenes linked the
  // asset is still listed, and with assets linked the scene is.
  const std::vector<Case> cases = {
      {"src is a link to another project's src",
       [](const fs::path& p, const fs::path& o) {
         fs::remove_all(p / "src");
         fs::create_directory_symlink(o / "src", p / "src");
       },
       json::array(), json::parse(R"([{"kind":"unknown","rel":"assets/own.png","tags":[]}])")},
      {"src/scenes is a link",
       [](const fs::path& p, const fs::path& o) {
         fs::remove_all(p / "src" / "scenes");
         fs::create_directory_symlink(o / "src" / "scenes", p / "src" / "scenes");
       },
       json::array(), json::parse(R"([{"kind":"unknown","rel":"assets/own.png","tags":[]}])")},
      {"assets is a link",
       [](const fs::path& p, const fs::path& o) {
         fs::remove_all(p / "assets");
         fs::create_directory_symlink(o / "assets", p / "assets");
       },
       json::array({"src/scenes/own.ts"}), json::array()},
      {"a scene and an asset are links out of the project",
       [](const fs::path& p, const fs::path& o) {
         fs::create_symlink(o / "src" / "scenes" / "theirs.ts", p / "src" / "scenes" / "out.ts");
         fs::create_symlink(o / "assets" / "theirs.png", p / "assets" / "out.png");
       },
       json::array({"src/scenes/own.ts"}), json::parse(R"([{"kind":"unknown","rel":"assets/own.png","tags":[]}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, because the planting deletes parts of the project.
    testing::TempDir tmp;
    const fs::path project = tmp / "p", other = tmp / "other";
    testing::make_project(project, "P");
    testing::put(project / "src" / "scenes" / "own.ts", "");
    testing::put(project / "assets" / "own.png", "x");
    testing::put(other / "src" / "scenes" / "theirs.ts", "");
    testing::put(other / "assets" / "theirs.png", "y");
    // Has to follow the writes above: with src already a link, own.ts would land in the other
    // tree.
    c.plant(project, other);
    testing::Harness h;
    *h.editor = stage_project::display_path(fs::canonical(project));
    const json l = h.data("stage_list_content");
    EXPECT_EQ(l["scenes"], c.scenes);
    EXPECT_EQ(l["assets"], c.assets);
  }
}

}  // namespace
}  // namespace tavik::stage_mcp
