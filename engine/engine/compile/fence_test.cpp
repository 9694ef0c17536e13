// Fenced blocks in the master text: a "## " line or a json block inside one
// is text, for the sections, their spans and marks, the stray json blocks and
// the joined text of several masters alike.
#include "engine/engine/compile/source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::compile {
namespace {

// The names of the sections, and whether each has a json block.
std::vector<std::string> fenced_section_names(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& s : split_master(text)) out.push_back(s.name + (s.block ? "+json" : ""));
  return out;
}

TEST(MasterFences, HeadingsCountOnlyOutsideFencedBlocks) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> sections;
  };
  const std::string level = "## 第 1 关 · 乙\n\n```json\n{}\n```\n";
  const Case cases[] = {
      {"a text fence after the block", level + "示例：\n```text\n## 不是标题\n正文\n```\n", {"乙+json"}},
      {"a tilde fence", level + "~~~\n## 不是标题\n~~~\n## 第 2 关 · 丙\n", {"乙+json", "丙"}},
      {"a longer closing fence", level + "```md\n## 不是标题\n`````\n## 第 2 关 · 丙\n", {"乙+json", "丙"}},
      {"a shorter fence or one with an info string closes nothing",
       level + "````md\n```\n## 不是标题\n```text\n````\n## 第 2 关 · 丙\n", {"乙+json", "丙"}},
      {"a fence of the other character closes nothing", level + "~~~\n```\n## 不是标题\n~~~\n", {"乙+json"}},
      {"a closing fence with more behind it closes nothing", level + "```\n## 不是标题\n``` x\n```\n", {"乙+json"}},
      {"an unclosed fence runs to the end", level + "```text\n## 不是标题\n## 也不是\n", {"乙+json"}},
      {"a line of inline code is no fence", "## 第 1 关 · 乙\n``` `x` ```\n## 第 2 关 · 丙\n", {"乙", "丙"}},
      {"a fence before the first heading", "# 说明\n~~~markdown\n## 不是标题\n~~~\n" + level, {"乙+json"}},
      // Before the level's block: the json example in the note is text, the
      // block after the note is the level's.
      {"a json example inside a note before the block",
       "## 第 1 关 · 乙\n~~~\n```json\n{\"palette\": [[9,9,9]]}\n```\n## 不是标题\n~~~\n```json\n{}\n```\n", {"乙+json"}},
      {"indented fences", level + "  ```text\n  ## 不是标题\n  ```\n## 第 2 关 · 丙\n", {"乙+json", "丙"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fenced_section_names(c.text), c.sections) << c.text;
    // The spans and marks cut the same sections.
    EXPECT_EQ(section_spans(c.text).size(), c.sections.size());
    EXPECT_EQ(mark_sections(c.text).size(), c.sections.size());
    std::string crlf;
    for (char ch : c.text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(fenced_section_names(crlf), c.sections);
  }
  // The json block of a level inside a fence is read with the fence's lines
  // as its own content, as before.
  EXPECT_EQ(split_master("## 乙\n```json\n~~~\n## x\n```\n")[0].block, "~~~\n## x\n");
}

TEST(MasterFences, AFenceOfAnotherKindIsStillNamedWhenNoJsonBlockFollows) {
  const auto only = split_master("## 乙\n```python\n## 不是标题\n```\n");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_FALSE(only[0].block);
  EXPECT_EQ(only[0].other_fence, "```python");
  const auto then_json = split_master("## 乙\n```python\nx\n```\n```json\n{}\n```\n");
  ASSERT_EQ(then_json.size(), 1u);
  EXPECT_EQ(then_json[0].block, "{}\n");
  EXPECT_FALSE(then_json[0].other_fence);
}

TEST(MasterFences, JsonInsideAnotherFenceIsNoStrayBlock) {
  EXPECT_EQ(stray_json_blocks("~~~\n```json\n{}\n```\n~~~\n## 乙\n```json\n{}\n```\n"), std::vector<std::size_t>{});
  EXPECT_EQ(stray_json_blocks("```json\n{}\n```\n## 乙\n```json\n{}\n```\n"), std::vector<std::size_t>{1});
  EXPECT_EQ(stray_json_blocks("## 乙\n```json\n{}\n```\n```text\n```json\n```\n"), std::vector<std::size_t>{});
}

TEST(MasterFences, UnclosedFences) {
  struct Case {
    const char* text;
    std::optional<std::string> closing;
  };
  const Case cases[] = {
      {"## 乙\n```json\n{}\n```\n", std::nullopt},
      {"## 乙\n```json\n{}\n", "```"},
      {"说明\n~~~~~ x\n## a\n~~~\n", "~~~~~"},
      {"说明\n````\n", "````"},
      {"``` `x` ```\n", std::nullopt},
      {"~~~\n~~~~\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unclosed_fence(c.text), c.closing) << c.text;
}

// A master whose last note leaves a fence open does not swallow the next
// master's levels.
TEST(MasterFences, AFenceEndsWithItsMaster) {
  std::string joined;
  EXPECT_EQ(join_master_text(joined, "## 第 1 关 · 乙\n```json\n{}\n```\n```text\n## 不是标题"), 0u);
  const std::size_t second = join_master_text(joined, "## 第 1 关 · 丙\n```json\n{}\n```\n");
  EXPECT_EQ(fenced_section_names(joined), (std::vector<std::string>{"乙+json", "丙+json"}));
  EXPECT_EQ(joined.substr(second, 3), "## ");
  // A master that leaves nothing open is joined as it stands.
  std::string plain;
  join_master_text(plain, "a\n");
  join_master_text(plain, "b");
  EXPECT_EQ(plain, "a\n\n\nb");
}

}  // namespace
}  // namespace tavik::compile
