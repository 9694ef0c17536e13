// Fenced blocks in the master text: a "## " line or a json block inside one
// is text, for the sections, their spans and marks, the stray json blocks and
// the joined text of several masters alike.
#include "common/text.hpp"
#include "engine/engine/compile/level.hpp"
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

// "## " lines inside fenced blocks: where a block left open swallowed a
// level (its json block follows the heading inside a block of three
// backticks alone, whose closing line the level's own closes), as against
// a whole example inside a block that can hold one.
TEST(MasterFences, HeadingsAFenceSwallowed) {
  struct Seen {
    std::size_t line, fence_line;
    std::string name;
    bool slip, to_end;
    bool operator==(const Seen&) const = default;
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<Seen> seen;
    std::vector<std::string> sections;
  };
  const std::string a = "## 第 1 关 · A\n\n```json\n{}\n```\n";
  const std::string b = "## 第 2 关 · B\n\n```json\n{\"grid\": [3, 3]}\n```\n";
  const std::string c = "## 第 3 关 · C\n\n```json\n{}\n```\n";
  const Case cases[] = {
      {"a bare fence left open in a note", a + "注：\n```\n示例开头\n\n" + b + c, {{10, 7, "B", true, false}}, {"A", "C"}},
      {"a text fence left open", a + "注：\n```text\n示例开头\n" + b + c, {{9, 7, "B", true, false}}, {"A", "C"}},
      {"a diagram fence left open", a + "```mermaid\ngraph\n" + b + c, {{8, 6, "B", true, false}}, {"A", "C"}},
      {"a fence left open before the first heading", "# 说明\n```\n示例\n" + b + c, {{4, 2, "B", true, false}}, {"C"}},
      // Its closing line taken as B's opening, B's closing line opens a
      // block that swallows C in turn.
      {"a json example left open before the first heading", "```json\n{}\n" + b + c,
       {{3, 1, "B", true, false}, {8, 7, "C", true, false}}, {}},
      {"a whole example in a tilde fence", a + "~~~\n" + b + "~~~\n" + c, {{7, 6, "B", false, false}}, {"A", "C"}},
      {"a whole example in a longer fence", a + "````md\n" + b + "````\n" + c, {{7, 6, "B", false, false}},
       {"A", "C"}},
      {"a heading alone in a note", a + "```text\n## 不是标题\n```\n" + c, {{7, 6, "不是标题", false, false}}, {"A", "C"}},
      // A note of B's own before its block closes the block left open: B's
      // json block stands after it, no section's.
      {"a fence left open closed by a note of the level it swallowed",
       a + "```text\n示例开头\n## 第 2 关 · B\n\n```text\n草稿\n```\n\n```json\n{}\n```\n" + c,
       {{8, 6, "B", true, false}}, {"A", "C"}},
      {"a tilde fence left open to the end", a + "~~~\n" + b + c,
       {{7, 6, "B", false, true}, {12, 6, "C", false, true}}, {"A"}},
      {"no fence", a + b + c, {}, {"A", "B", "C"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<Seen> seen;
    for (const auto& h : fenced_headings(k.text)) seen.push_back({h.line, h.fence_line, h.name, h.slip, h.to_end});
    EXPECT_EQ(seen, k.seen) << k.text;
    std::vector<std::string> names;
    for (const auto& s : split_master(k.text)) names.push_back(s.name);
    EXPECT_EQ(names, k.sections) << k.text;
  }
}

// A level whose first fenced block looks like its own (marked json after
// another fence, or holding a json object) while a later block is json is
// said to read that later block; a note fenced before the block is not.
TEST(MasterFences, AFirstFenceThatLooksLikeTheLevelsIsNamed) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> named;
  };
  const std::string note = "注：\n```json\n{\"palette\": [[9, 9, 9]]}\n```\n";
  const Case cases[] = {
      {"a mistyped language", "```js\n{\"grid\": [3, 3]}\n```\n" + note, "```js"},
      {"json after tildes", "~~~json\n{\"grid\": [3, 3]}\n~~~\n" + note, "~~~json"},
      {"json after tildes, with a blank line", "~~~ JSON\n\n{}\n~~~\n" + note, "~~~ JSON"},
      {"a diagram before the block", "```text\n┌─┐\n```\n" + note, std::nullopt},
      {"a note, then json after tildes", "```text\n草稿\n```\n~~~json\n{\"grid\": [3, 3]}\n~~~\n" + note, "~~~json"},
      {"a note, then a mistyped language", "~~~\n草稿\n~~~\n```js\n{\"grid\": [3, 3]}\n```\n" + note, "```js"},
      {"two notes before the block", "```text\n草稿\n```\n```text\n二稿\n```\n" + note, std::nullopt},
      {"a json example inside a note before the block", "~~~\n```json\n{}\n```\n~~~\n" + note, std::nullopt},
      {"the block alone", note, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "## 甲\n" + c.body;
    const auto sections = split_master(text);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].passed_fence, c.named);
    const ParsedMaster parsed = parse_master(text);
    const auto& warnings = parsed.levels.at(0).warnings;
    const bool said = !warnings.empty() && text::starts_with(warnings.front(), kUnreadBlockWarning) &&
                      c.named && warnings.front().find("「" + *c.named + "」") != std::string::npos &&
                      warnings.front().find("后面的第一个 ```json 块") != std::string::npos;
    EXPECT_EQ(said, c.named.has_value()) << ::testing::PrintToString(warnings);
  }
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
