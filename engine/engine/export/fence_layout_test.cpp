// Fenced notes through a save's layout: a note that leaves a fence open
// never swallows a level written after it, and a json example among the
// notes is no level's palette or flow.
#include "engine/engine/compile/source.hpp"
#include "engine/engine/export/layout.hpp"
#include "engine/engine/export/level.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tavik::export_ {
namespace {

const std::string kFencedNew = "## 第 7 关 · 新\n\n```json\n{\n  \"grid\": [7,7]\n}\n```\n";

// Each section's name, with "+json" where it has a block.
std::vector<std::string> laid_sections(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& s : compile::split_master(text)) out.push_back(s.name + (s.block ? "+json" : ""));
  return out;
}

TEST(FencedLayout, ALevelWithoutBlockWhoseNoteLeavesAFenceOpenIsWrittenReadably) {
  const std::string before = "## 旧\n\n说明\n~~~\n## 不是标题\n";
  const auto spans = compile::section_spans(before);
  ASSERT_EQ(spans.size(), 1u);
  const std::string after = rewritten_section(before, spans.front(), kFencedNew);
  EXPECT_EQ(laid_sections(after), std::vector<std::string>{"新+json"}) << after;
  EXPECT_NE(after.find("说明\n~~~\n## 不是标题\n"), std::string::npos) << after;
  EXPECT_FALSE(compile::unclosed_fence(after)) << after;
}

TEST(FencedLayout, NotesLeavingAFenceOpenAreClosedBeforeWhatFollows) {
  // 甲 and 乙 in one master, 乙's notes ending in an open fence; 乙 deleted
  // in the editor, so its notes go with 甲 into a file of its own, where the
  // new level 丙 follows.
  const std::string master = "## 第 1 关 · 甲\n\n```json\n{}\n```\n\n## 第 2 关 · 乙\n\n```json\n{}\n```\n\n"
                             "示例：\n```text\n## 不是标题\n正文";
  const std::vector<FoundMaster> found = {{"01-甲.md", master, "", {"a", "b"}}};
  const std::vector<WrittenLevel> written = {
      {"a", "05-甲.md", "## 第 5 关 · 甲\n\n```json\n{\n  \"grid\": [7,7]\n}\n```\n"},
      {"c", "05-甲.md", "## 第 6 关 · 丙\n\n```json\n{\n  \"grid\": [7,7]\n}\n```\n"}};
  const MasterLayout layout = lay_out_masters(found, written, {});
  const std::string& text = layout.texts.at("05-甲.md");
  EXPECT_EQ(laid_sections(text), (std::vector<std::string>{"甲+json", "丙+json"})) << text;
  EXPECT_NE(text.find("示例：\n```text\n## 不是标题\n正文\n```\n"), std::string::npos) << text;
}

// A level written anew replaces only its block's content: what its fence
// lines hold besides the fences stays, and a block left open is closed.
TEST(FencedLayout, TheBlocksFenceLinesKeepTheirText) {
  struct Case {
    const char* what;
    std::string block;  // the level's block as it stood
    std::string kept;   // the block as the save writes it
    bool closed = true;  // a note after it is no part of it
  };
  const std::string content = "{\n  \"grid\": [7,7]\n}\n";
  const Case cases[] = {
      {"text on both fence lines", "```json 开注\n{}\n``` 尾注\n", "```json 开注\n" + content + "``` 尾注\n"},
      {"json in capitals", "```JSON\n{}\n```\n", "```JSON\n" + content + "```\n"},
      {"an empty block", "``` json\n```\n", "``` json\n" + content + "```\n"},
      {"a block left open", "```json 开注\n{}\n", "```json 开注\n" + content + "```\n", false},
      {"a block left open on its first line", "```json", "```json\n" + content + "```\n", false},
      {"line ends of two bytes", "```json 开注\r\n{}\r\n``` 尾注\r\n", "```json 开注\n" + content + "``` 尾注\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string note = c.closed ? "之后\n" : "";
    const std::string before = "## 旧\n说明\n" + c.block + note;
    const auto spans = compile::section_spans(before);
    ASSERT_EQ(spans.size(), 1u);
    const std::string after = rewritten_section(before, spans.front(), kFencedNew);
    EXPECT_EQ(after, "## 第 7 关 · 新\n说明\n" + c.kept + note) << after;
    const auto read = compile::split_master(after);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.front().block, content);
  }
}

TEST(FencedLayout, PaletteAndFlowComeFromTheLevelsOwnBlockOnly) {
  struct Case {
    const char* what;
    std::string text;
    bool found;
  };
  const std::string example = "{\"palette\": [[9,9,9]], \"flow\": {\"speed\": 3}}";
  const Case cases[] = {
      {"an example before the heading", "# 说明\n调色板写法示例：\n```json\n" + example + "\n```\n## 戊\n```json\n{\"id\": \"lv_e\"}\n```\n",
       false},
      {"an example inside a note before the block", "## 戊\n~~~\n```json\n" + example + "\n```\n~~~\n```json\n{}\n```\n", false},
      {"an example after the block", "## 戊\n```json\n{}\n```\n```json\n" + example + "\n```\n", false},
      {"a component before the level", "## 组合 · 双\n```json\n" + example + "\n```\n## 戊\n```json\n{}\n```\n", false},
      {"the level's own block", "# 说明\n## 戊\n说明\n```json\n" + example + "\n```\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MasterBlocks blocks = master_blocks(c.text);
    EXPECT_EQ(blocks.palette.has_value(), c.found);
    EXPECT_EQ(blocks.flow.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*blocks.flow, nlohmann::json::parse(R"({"speed": 3})"));
    }
  }
}

}  // namespace
}  // namespace tavik::export_
