// tavik: no-unity (its level() helper takes other arguments than driver_test's)
#include "engine/engine/compile/source.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

namespace tavik::compile {
namespace {

// Puts "\r" before each "\n". It does not look for a "\r" already there, so the input must have
// plain "\n" line ends: "a\r\n" would become "a\r\r\n".
std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One text holds the shapes that decide where a section starts and which block it gets. The
// indented "   ## 2" line is a heading, since leading white space is skipped; the "## " line
// inside the json block is content; "##" with no space and "###" start nothing. The "jsonc" fence
// counts as a json one because only the beginning of the line is compared.
TEST(MasterText, SectionsAndBlocks) {
  const std::string text =
      "# 项目标题\n"
      "随便写的说明\n"
      "## 1·第一关\n"
      "说明文字\n"
      "```json\n"
      "{\"grid\": [3, 3]}\n"
      "  ## 块里的标题是内容\n"
      "```\n"
      "```json\n"
      "{\"ignored\": true}\n"
      "```\n"
      "   ## 2·第二关·备注\n"
      "## 组合元件·小怪\n"
      "``` json\n"
      "{\"parts\": []}\n"
      "```\n"
      "##不是标题\n"
      "### 也不是\n"
      "## ## 元件A\n"
      "```jsonc\n"
      "x\n";
  const auto sections = split_master(text);
  // ASSERT rather than EXPECT: the lines below index the vector, and a shorter result would be
  // read past its end.
  ASSERT_EQ(sections.size(), 4u);
  // Only four of the six fields are given, so other_fence and passed_fence are expected to be
  // nullopt, and the comparison covers them too. The block keeps the two spaces before its inner
  // "## " line, and the section's second json block leaves no trace.
  EXPECT_EQ(sections[0], (MasterSection{"1·第一关", "第一关", false,
                                        "{\"grid\": [3, 3]}\n  ## 块里的标题是内容\n"}));
  // Of three parts split by "·" the name is the middle one. With no fence before the next heading
  // the block is nullopt, which is distinct from the empty string an empty block gives.
  EXPECT_EQ(sections[1], (MasterSection{"2·第二关·备注", "第二关", false, std::nullopt}));
  // One space between the backticks and "json" is accepted. The two malformed headings after this
  // block belong to this section and are passed over.
  EXPECT_EQ(sections[2], (MasterSection{"组合元件·小怪", "小怪", true, "{\"parts\": []}\n"}));
  // Two heading markers: the title follows the second; an unclosed block runs
  // to the end of the text.
  EXPECT_EQ(sections[3], (MasterSection{"元件A", "元件A", true, "x\n"}));
  // With "\r\n" line ends the sections must come out equal, so no "\r" may remain in a title, a
  // name or a block line, and each block line still ends in "\n" alone.
  EXPECT_EQ(split_master(crlf(text)), sections);
}

// The name is the second "·" part, trimmed: "a · b · c" gives "b". Where there is no second part,
// or it is blank, the whole title serves: "结尾点·" and "1· ·x" stay as they are. The katakana dot
// U+30FB does not separate, and the full-width space U+3000 counts as white space before the
// marker.
TEST(MasterText, Names) {
  struct Case {
    const char* line;
    const char* title;
    const char* name;
  };
  const Case cases[] = {
      {"## 3·名字", "3·名字", "名字"},
      {"## 结尾点·", "结尾点·", "结尾点·"},
      {"## 1· ·x", "1· ·x", "1· ·x"},
      {"## 片假名\u30FB点", "片假名\u30FB点", "片假名\u30FB点"},
      {"## 没有点  ", "没有点", "没有点"},
      {"\t## a · b · c", "a · b · c", "b"},
      {"\u3000## 全角空格缩进", "全角空格缩进", "全角空格缩进"},
  };
  for (const auto& c : cases) {
    // Each line is passed without a line end, so this also covers a heading that is the last,
    // unterminated line of a text.
    const auto s = split_master(c.line);
    ASSERT_EQ(s.size(), 1u) << c.line;
    EXPECT_EQ(s[0].title, c.title);
    EXPECT_EQ(s[0].name, c.name);
  }
  // A byte-order mark before the marker: no heading.
  EXPECT_TRUE(split_master("\xEF\xBB\xBF## 关\n").empty());
  // "组合"/"元件" are tested on the title, not the name.
  EXPECT_TRUE(split_master("## 组合·A")[0].component);
  // The name here is "组合", yet the title begins with "A", so the section is a level.
  EXPECT_FALSE(split_master("## A·组合")[0].component);
}

// Letter case is free, text may follow "json" directly or after a space, and white space may
// precede the fence, but two spaces before "json" are one too many.
TEST(MasterText, Fences) {
  struct Case {
    const char* fence;
    // Whether the line opens a json block, not whether it opens a fenced block at all: the "js",
    // bare and tilde fences do open one, and the section still has no json block.
    bool opens;
  };
  const Case cases[] = {{"```json", true},  {"``` json", true},  {"  ```json", true},
                        {"```jsonc", true}, {"```JSON", true},   {"``` Json", true},
                        {"```jSoN 说明", true}, {"```  json", false}, {"```js", false},
                        {"```", false},     {"`` json", false},  {"~~~json", false}};
  for (const auto& c : cases) {
    const auto s = split_master(std::string("## L\n") + c.fence + "\n{}\n```\n");
    ASSERT_EQ(s.size(), 1u);
    // Checks presence only; the block's content is compared in the other expectations.
    EXPECT_EQ(s[0].block.has_value(), c.opens) << c.fence;
  }
  // An empty block is a block with empty text.
  EXPECT_EQ(split_master("## L\n```json\n```\n")[0].block, "");
  // A heading directly after a heading: the first has no block.
  const auto s = split_master("## A\n## B\n```json\n{}\n```");
  ASSERT_EQ(s.size(), 2u);
  // A heading ends the section before it, so B's block is not lent to A.
  EXPECT_FALSE(s[0].block);
  // The closing fence has no line end here and must still close the block instead of becoming part
  // of its content. Comparing the optional with a string also fails if there is no block.
  EXPECT_EQ(s[1].block, "{}\n");
}

TEST(MasterText, StrayJsonBlocks) {
  struct Case {
    const char* text;
    // Expected fence lines, counted from 1; an empty list means that no block is reported.
    std::vector<std::size_t> lines;
  };
  const Case cases[] = {
      {"## 第 1 关 · A\n```json\n{}\n```\n##第 2 关 · B\n```json\n{}\n```\n", {6}},
      {"## 第 1 关 · A\n```json\n{}\n```\n### 第 2 关 · B\n\n```json\n{}\n```\n", {7}},
      {"```json\n{}\n```\n## 第 1 关 · A\n```json\n{}\n```\n", {1}},
      {"## 第 1 关 · A\n```json\n{}\n```\n## 第 2 关 · B\n```json\n{}\n```\n", {}},
      // A fence inside a block opens nothing; a component's further blocks
      // are its own matter.
      {"## 第 1 关 · A\n```json\n```json\n```\n", {}},
      {"## 元件 · 小\n```json\n{}\n```\n```json\n{}\n```\n", {}},
      // A json example among a level's notes is theirs; one after a heading
      // written wrong is named, after a component's block too.
      {"## 第 1 关 · A\n```json\n{}\n```\n示例：\n```json\n{}\n```\n", {}},
      {"## 第 1 关 · A\n```json\n{}\n```\n### 第 2 关 · B\n```json\n{}\n```\n示例：\n```json\n{}\n```\n", {6}},
      {"## 元件 · 小\n```json\n{}\n```\n##第 2 关 · B\n```json\n{}\n```\n", {6}},
  };
  for (const auto& c : cases) EXPECT_EQ(stray_json_blocks(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace tavik::compile

namespace tavik::compile {
namespace {

// Returns the message parse_master throws, or a fixed marker when it throws nothing, so that a
// text wrongly accepted shows up as an ordinary mismatch. Only Error is caught; an exception of
// another type leaves the helper and fails the whole test.
std::string parse_error(const std::string& text) {
  try {
    parse_master(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

std::string level(const std::string& json, const std::string& name = "L") {
  return "## 1·" + name + "\n```json\n" + json + "\n```\n";
}

// Messages are compared whole, positions included, so changing a text here usually moves the
// expected column as well. For an unknown key the column is that of its closing quote: in {"part":
// []} that is 7.
TEST(MasterParse, Messages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Expected for an empty text, for one with no "## " heading, and for one whose only section is a
  // valid component. A broken component is reported ahead of this, as the lone "组合·A" heading
  // shows.
  const std::string no_level = "没找到任何关卡：正本里需要有 `## 关卡名` + 紧跟的 ```json 代码块";
  const std::vector<Case> cases = {
      {"", no_level},
      {"# 标题\n```json\n{}\n```\n", no_level},
      {"## 组合·A\n```json\n{\"parts\": [{\"element\": \"TRAP\"}]}\n```\n", no_level},
      {"## 组合·A\n", "组合元件「A」没有 parts：至少要有一个部件"},
      {"## 组合·A\n```json\n{\"parts\": []}\n```\n", "组合元件「A」没有 parts：至少要有一个部件"},
      {"## 组合·A\n```json\n{\"parts\": [{\"element\": \"TRAP\"}, {\"element\": \"红\"}]}\n```\n",
       "组合元件「A」有两个部件都在 (0,0)：请错开位置"},
      {"## 组合·A\n```json\n{\"parts\": [{\"element\": \"TRAP\"}, {\"element\": \"STATIC\", \"at\": [1, 0]}]}\n```\n",
       "组合元件「A」第 2 个部件：element「STATIC」不支持：能力元件只能是 ELIMINATE / TRAP / SAFE；"
       "要画无能力的彩色装饰格，写 { \"element\": \"STATIC\", \"rgb\": [r,g,b], \"at\": [[x,y]] }"},
      {"## 组合·A\n```json\n{\"parts\": [[\"TRAP\"]]}\n```\n## 元件·A\n```json\n[[[\"SAFE\"]]]\n```\n" +
           level("{}"),
       "组合元件「A」定义了两次（名字不能重复）"},
      {"## 组合·A\n```json\n{\"parts\": [{\"element\": \"TRAP\", \"z\": 1}]}\n```\n",
       "组合元件「A」的 json 解析失败：unknown field `z`, expected `element` or `at` at line 1 column 34"},
      {"## 组合·A\n```json\n{\"part\": []}\n```\n",
       "组合元件「A」的 json 解析失败：unknown field `part`, expected `parts` at line 1 column 7"},
      {"## 组合·A\n```json\n[]\n```\n",
       "组合元件「A」的 json 解析失败：invalid length 0, expected struct RawAsset with 1 element at line 1 column 2"
       "（整个代码块要写一个对象，如 {\"parts\": [{\"element\": \"蓝\", \"at\": [0, 0]}]}）"},
      {level(""), "关卡「L」的 json 解析失败：EOF while parsing a value at line 2 column 0"},
      {level("{\n  \"grid\": [3, 3],\n  \"grdi\": 1\n}"),
       "关卡「L」的 json 解析失败：unknown field `grdi`, expected one of `id`, `grid`, `levelType`, "
       "`type`, `slot`, `exit`, `rule`, `layers`, `objects`, `animations`, `totalFrames`, `frames`, "
       "`palette`, `flow`, `audio`, `layout` at line 3 column 8"},
      {level("{\"levelType\": \"normal\", \"type\": \"normal\"}"),
       "关卡「L」的 json 解析失败：duplicate field `levelType` at line 1 column 30"},
      {level("[null, [3, 3], null]"),
       "关卡「L」的 json 解析失败：invalid length 5, expected struct RawLevel with 15 elements at line 1 column 20"
       "（整个代码块要写一个对象，如 {\"grid\": [7, 7], \"objects\": [...]}）"},
      {level("{\"flow\": [1, 2]}"), "关卡「L」的 json 解析失败：trailing characters at line 1 column 14"},
      {level("[null, null, null, null, null, null, [], [], [], null, null, null, null, null, null, 1]"),
       "关卡「L」的 json 解析失败：trailing characters at line 1 column 86"},
      {"## 组合·A\n```json\n[[], 1]\n```\n",
       "组合元件「A」的 json 解析失败：trailing characters at line 1 column 6"},
      {level("{\"flow\": []}"),
       "关卡「L」的 json 解析失败：invalid length 0, expected struct RawFlow with 1 element at line 1 column 11"
       "（`flow` 要写一个对象，如 {\"speed\": 1}）"},
      {level("{\"objects\": [[\"TRAP\", null, [[1, 1]]]]}"),
       "关卡「L」的 json 解析失败：invalid length 3, expected struct RawObject with 8 elements at line 1 column 37"
       "（`objects` 第 1 个值要写一个对象，如 {\"element\": \"蓝\", \"at\": [[0, 0]]}）"},
      {level("{\"objects\": null}"),
       "关卡「L」的 json 解析失败：invalid type: null, expected a sequence at line 1 column 16"
       "（`objects` 要写一个数组 [ … ]）"},
      {level("{\"objects\": [{\"at\": [3, 3]}]}"),
       "关卡「L」的 json 解析失败：invalid type: integer `3`, expected an array of length 2 at line 1 column 22"
       "（`objects` 第 1 个的 `at` 第 1 个值要写 2 个值的数组 [ … ]）"},
      {level("{\"objects\": [{\"rgb\": [256, 0, 0]}]}"),
       "关卡「L」的 json 解析失败：invalid value: integer `256`, expected u8 at line 1 column 25"
       "（`objects` 第 1 个的 `rgb` 第 1 个值要写 0 到 255 的整数）"},
      {level("{\"objects\": [{\"params\": [1]}]}"),
       "关卡「L」的 json 解析失败：invalid type: sequence, expected a map at line 1 column 24"
       "（`objects` 第 1 个的 `params` 要写一个对象 { … }）"},
      {level("{\"audio\": [{\"clip\": \"a\", \"name\": \"a\"}]}"),
       "关卡「L」的 json 解析失败：duplicate field `resource` at line 1 column 31"},
      {level("{\"audio\": [{\"volume\": 1}]}"),
       "关卡「L」的 json 解析失败：unknown field `volume`, expected one of `clip`, `name`, `resource`, "
       "`file`, `layer`, `at`, `offsetMs`, `gain`, `mute` at line 1 column 20"},
      {level("{\"audio\": [{\"gain\": \"x\"}]}"),
       "关卡「L」的 json 解析失败：invalid type: string \"x\", expected f32 at line 1 column 23"
       "（`audio` 第 1 个的 `gain` 要写一个数）"},
      {level("{\"exit\": {\"win\": {\"screen\": {\"key\": \"a\"}, \"screenEvent\": {}}}}"),
       "关卡「L」的 json 解析失败：duplicate field `screen` at line 1 column 55"},
      {level("{\"exit\": {\"win\": {\"screen\": {\"text\": \"t\"}}}}"),
       "关卡「L」的 json 解析失败：missing field `key` at line 1 column 41"},
      {level("{\"exit\": {\"win\": {\"go\": 1}}}"),
       "关卡「L」的 json 解析失败：unknown field `go`, expected one of `to`, `reset`, `clip`, `sfx`, "
       "`screen`, `screenEvent` at line 1 column 22"},
      {level("{\"exit\": {\"win\": {\"reset\": true}}}"),
       "关卡「L」的 json 解析失败：invalid type: boolean `true`, expected struct RawReset at line 1 column 31"
       "（`exit` 的 `win` 的 `reset` 要写一个对象，如 {\"lights\": true, \"score\": false, \"lives\": false}）"},
      {level("{\"exit\": [null, null]}"),
       "关卡「L」的 json 解析失败：invalid length 2, expected struct RawExit with 3 elements at line 1 column 21"
       "（`exit` 要写一个对象，如 {\"win\": {\"to\": \"@next\"}, \"lose\": {\"to\": \"@loop\"}}）"},
      {level("{\"rule\": {\"timeLimit\": 30.5}}"),
       "关卡「L」的 json 解析失败：invalid type: floating point `30.5`, expected u32 at line 1 column 27"
       "（`rule` 的 `timeLimit` 要写 0 到 4294967295 的整数，不带小数点）"},
      {level("{\"rule\": {\"trapScore\": -2147483649}}"),
       "关卡「L」的 json 解析失败：invalid value: integer `-2147483649`, expected i32 at line 1 column 34"
       "（`rule` 的 `trapScore` 要写 -2147483648 到 2147483647 的整数，不带小数点）"},
      {level("{\"layers\": [{\"name\": \"a\", \"color\": 1}]}"),
       "关卡「L」的 json 解析失败：unknown field `color`, expected one of `id`, `name`, `visible`, "
       "`locked`, `kind` at line 1 column 33"},
      {level("{\"layers\": [[\"L_bg\"]]}"),
       "关卡「L」的 json 解析失败：invalid length 1, expected struct RawLayer with 5 elements at line 1 column 20"
       "（`layers` 第 1 个值要写一个对象，如 {\"name\": \"玩法\"}）"},
      {level("{\"animations\": [[\"TRAP\"]]}"),
       "关卡「L」的 json 解析失败：invalid length 2, expected struct RawAnim with 6 elements at line 1 column 24"
       "（`animations` 第 1 个值要写一个对象，如 {\"layer\": \"玩法\", \"from\": 0, \"to\": 90, \"move\": [1, 0], \"step\": 30}）"},
      {level("{\"frames\": {\"set\": [{\"at\": 1, \"cells\": [[3, 4]]}]}}"),
       "关卡「L」的 json 解析失败：invalid length 2, expected a tuple of size 3 at line 1 column 46"
       "（`frames` 的 `set` 第 1 个的 `cells` 第 1 个值要写 3 个值的数组 [ … ]）"},
      {level("{\"frames\": {\"set\": [{\"at\": 1, \"cells\": [[3, 4, \"TRAP\", 1]]}]}}"),
       "关卡「L」的 json 解析失败：trailing characters at line 1 column 56"},
      {level("{\"frames\": {\"clear\": [{\"at\": 1, \"cells\": [[3]]}]}}"),
       "关卡「L」的 json 解析失败：invalid length 1, expected a tuple of size 2 at line 1 column 45"
       "（`frames` 的 `clear` 第 1 个的 `cells` 第 1 个值要写 2 个值的数组 [ … ]）"},
      {level("{\"frames\": {\"set\": null}}"),
       "关卡「L」的 json 解析失败：invalid type: null, expected a sequence at line 1 column 23"
       "（`frames` 的 `set` 要写一个数组 [ … ]）"},
      {level("{\"frames\": {\"cells\": [{\"layer\": \"a\"}]}}"),
       "关卡「L」的 json 解析失败：missing field `frame` at line 1 column 36"},
      {level("{\"frames\": {\"cells\": [{\"frame\": 1, \"frame\": 1}]}}"),
       "关卡「L」的 json 解析失败：duplicate field `frame` at line 1 column 42"},
      {level("{\"frames\": {\"cells\": [{\"frame\": 12.0}]}}"),
       "关卡「L」的 json 解析失败：invalid type: floating point `12.0`, expected u32 at line 1 column 36"
       "（`frames` 的 `cells` 第 1 个的 `frame` 要写 0 到 4294967295 的整数，不带小数点）"},
      {level("{\"frames\": {\"cells\": [{\"frame\": 1, \"visible\": \"yes\"}]}}"),
       "关卡「L」的 json 解析失败：invalid type: string \"yes\", expected a boolean at line 1 column 51"
       "（`frames` 的 `cells` 第 1 个的 `visible` 要写 true 或 false）"},
      {level("{\"frames\": {\"cells\": [{\"frame\": 1, \"path\": [[1, 2, 3]]}]}}"),
       "关卡「L」的 json 解析失败：trailing characters at line 1 column 52"},
      // A value of the wrong kind, size or range: the key that holds it and
      // the values it takes follow the reader's message.
      {level("{\"id\": 5}"),
       "关卡「L」的 json 解析失败：invalid type: integer `5`, expected a string at line 1 column 8"
       "（`id` 要写带双引号的文字）"},
      {level("{\"totalFrames\": \"60\"}"),
       "关卡「L」的 json 解析失败：invalid type: string \"60\", expected u32 at line 1 column 20"
       "（`totalFrames` 要写 0 到 4294967295 的整数，不带小数点）"},
      {level("{\"objects\": [{\"rgb\": [1, 2]}]}"),
       "关卡「L」的 json 解析失败：invalid length 2, expected an array of length 3 at line 1 column 27"
       "（`objects` 第 1 个的 `rgb` 要写 3 个值的数组 [ … ]）"},
      {level("{\"animations\": [{\"from\": 0, \"to\": 9, \"move\": [1.5, 0]}]}"),
       "关卡「L」的 json 解析失败：invalid type: floating point `1.5`, expected i32 at line 1 column 49"
       "（`animations` 第 1 个的 `move` 第 1 个值要写 -2147483648 到 2147483647 的整数，不带小数点）"},
      {level("{\"exit\": {\"win\": \"@next\"}}"),
       "关卡「L」的 json 解析失败：invalid type: string \"@next\", expected struct RawExitCfg at line 1 column 24"
       "（`exit` 的 `win` 要写一个对象，如 {\"to\": \"@next\"}）"},
      {level("{\"rule\": \"score\"}"),
       "关卡「L」的 json 解析失败：invalid type: string \"score\", expected struct RawRule at line 1 column 16"
       "（`rule` 要写一个对象，如 {\"timeLimit\": 30, \"maxLives\": 3}）"},
      {"## 组合·A\n```json\n{\"parts\": [{\"element\": 5}]}\n```\n",
       "组合元件「A」的 json 解析失败：invalid type: integer `5`, expected a string at line 1 column 24"
       "（`parts` 第 1 个的 `element` 要写带双引号的文字）"},
      // The lowering's messages pass through unchanged.
      {level("{\"animations\": [{\"element\": \"TRAP\", \"from\": 9, \"to\": 3}]}"),
       "关卡「L」动画 from(9) > to(3)"},
      {level("{\"type\": \"loop\"}"), "关卡「L」的 type「LOOP」不支持：只能是 normal / transition"},
      {level("{\"objects\": [{\"element\": \"coin\", \"at\": [[0, 0]]}]}"),
       "关卡「L」的 element「COIN」不支持：能力元件只能是 ELIMINATE / TRAP / SAFE；要画无能力的彩色装饰格，写 { "
       "\"element\": \"STATIC\", \"rgb\": [r,g,b], \"at\": [[x,y]] }"},
      {level("{\"objects\": [{\"element\": \"TRAP\", \"pattern\": \"border\"}]}"),
       "关卡「L」用了 pattern「border」，但没写 grid（图案需要知道尺寸）"},
      {level("{\"audio\": [{\"clip\": \"a\", \"at\": 5}, {\"file\": \"b.wav\", \"at\": 5}]}"),
       "关卡「L」音频轨「音频」第 5 帧有两段音频：同一轨道同一帧只能有一段（要并排就换个帧号，或分成两条 layer）"},
      // An unclosed block swallows the following sections.
      {"## A\n```json\n{}\n## B\n```json\n{}\n```\n",
       "关卡「A」的 json 解析失败：trailing characters at line 2 column 1"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed text tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(MasterParse, LevelIdsAndNames) {
  // Four levels: two share the name "a", which is refused for components but allowed here; "b" has
  // no block; "c" brings its own id with spaces around it.
  const std::string text = level("{}", "a") + "## b\n## 转场·c\n```json\n{\"id\": \" x_1 \", \"type\": \"转场\"}\n```\n" +
                           level("{}", "a");
  const auto parsed = parse_master(text);
  // With no known levels and nothing to avoid, only explicit ids and positions decide. The
  // explicit id is trimmed and still uses up its position, so the level after "x_1" is "lv_c3",
  // not "lv_c2".
  EXPECT_EQ(level_ids(parsed.levels), (std::vector<std::string>{"lv_c0", "lv_c1", "x_1", "lv_c3"}));
  // One name per level in text order, with the repeated "a" kept.
  EXPECT_EQ(level_names(parsed.levels), (std::vector<std::string>{"a", "b", "c", "a"}));
  // A heading without block is lowered like an empty object.
  LevelSpec empty = lower_level("b", RawLevel{});
  // lower_level is told the name but no position, and the parsed level equals its result: ids that
  // depend on the place come from level_ids afterwards.
  EXPECT_EQ(parsed.levels[1], empty);
}

TEST(MasterParse, Components) {
  // A part may be an object or an array of its values in field order, as ["red"], and the whole
  // component may be an array too: in the last section the outer brackets are the component and
  // the inner ones its list of parts. That section follows a level and is collected all the same.
  const std::string text =
      "## 组合元件·小怪\n```json\n"
      "{\"parts\": [{\"element\": \"蓝\", \"at\": [2, 2]}, [\"red\"], {\"element\": \"SAFE\", \"at\": [0, 1]}]}\n"
      "```\n" +
      level("{}") + "## 元件·单\n```json\n[[{\"element\": \"TRAP\", \"at\": null}]]\n```\n";
  const auto parsed = parse_master(text);
  ASSERT_EQ(parsed.assets.size(), 2u);
  // Colour words become ability names: 蓝 is ELIMINATE and red is TRAP. A part without "at" stands
  // at (0,0). The closing 3, 3 is the size: the largest x and y are both 2, counted from 0.
  EXPECT_EQ(parsed.assets[0],
            (AssetSpec{"小怪", {{"ELIMINATE", 2, 2}, {"TRAP", 0, 0}, {"SAFE", 0, 1}}, 3, 3}));
  // An "at" of null is the same as none, so the part stands at (0,0) and the size is 1 by 1.
  EXPECT_EQ(parsed.assets[1], (AssetSpec{"单", {{"TRAP", 0, 0}}, 1, 1}));
}

}  // namespace
}  // namespace tavik::compile

namespace tavik::compile {
namespace {

// Runs two full levels through parse_master and compares each with a spec built by hand, so that
// defaults, trimming, aliases and warnings are all checked by one equality. A field not set below
// is expected to keep its default.
TEST(MasterParse, CompleteLevels) {
  // The raw literal ends at the first closing parenthesis followed by a double quote, so no value
  // in the text may contain that pair. The first level refers to 小怪 before the section that
  // defines it, and this must still parse.
  const std::string text = R"(# 我的项目

## 1·森林·第一段
```json
{
  "id": "forest-1",
  "grid": [4, 3],
  "type": " normal ",
  "layers": [
    {"name": "背景", "locked": true},
    {"id": "L_fx", "name": "特效", "visible": false},
    {"name": "音轨", "kind": "audio"}
  ],
  "objects": [
    {"element": "static", "rgb": [150, 161, 141], "pattern": "border", "layer": "背景", "color": "ignored"},
    {"element": "蓝", "at": [[1, 1], [2, 1]], "layer": "L_fx", "id": "gem"},
    {"asset": "小怪", "at": [[0, 0]], "layer": "特效", "params": {"hp": 2, "hp": 3}}
  ],
  "animations": [
    {"element": "blue", "from": 0, "to": 59, "move": [1, 0], "step": 10},
    ["", "特效", 5, 5]
  ],
  "totalFrames": 120,
  "frames": {
    "set": [{"at": 30, "cells": [[0, 1, "绿"]]}],
    "toggle": [[40, [[3, 2]]]],
    "cells": [
      {"layer": "特效", "frame": 30, "x": 1, "y": 2, "ref": "小怪", "easing": "easeIn", "easeAmount": 50},
      {"layer": "背景", "frame": 0, "id": "bird", "x": 0, "y": 0, "ref": "deco", "rgb": [1, 2, 3],
       "rotation": 90, "scaleX": 1.5, "alpha": 0.5, "visible": true, "path": [[0.5, 0.5]], "params": {"k": [1]}}
    ]
  },
  "palette": [[255, 0, 0], [0, 0, 255]],
  "flow": {},
  "audio": [{"name": "bgm", "gain": 0.5}, {"file": "sfx\\hit.wav", "at": 30, "layer": "效果", "mute": true}],
  "exit": {
    "win": {"to": " @next ", "reset": {"lights": false}, "clip": "big", "sfx": "res_std_tile_wrong",
            "screenEvent": {"key": "cleared", "text": null}},
    "lose": {"to": "@loop", "reset": {}},
    "end": {"to": " "}
  },
  "rule": {"lives": 5, "eliminateScore": 10, "moveReward": 1, "timelimit": 99}
}
```

一些说明文字。

## 组合元件·小怪
```json
{"parts": [{"element": "TRAP"}, {"element": "SAFE", "at": [1, 0]}]}
```

## 2·转场
``` json
["t1", [3, 2], "转场片段", " 大关转场 ", null, {"mode": "score"}, [], [{"element": "red"}], [], null]
```
)";
  const ParsedMaster parsed = parse_master(text);
  ASSERT_EQ(parsed.assets.size(), 1u);
  // The parts stand at (0,0) and (1,0), giving a width of 2 and a height of 1.
  EXPECT_EQ(parsed.assets[0], (AssetSpec{"小怪", {{"TRAP", 0, 0}, {"SAFE", 1, 0}}, 2, 1}));
  ASSERT_EQ(parsed.levels.size(), 2u);

  LevelSpec a;
  a.name = "森林";
  a.id = "forest-1";
  // The type is trimmed and put in upper case: " normal " becomes "NORMAL".
  a.level_type = "NORMAL";
  a.grid = CellXY{4, 3};
  a.total_frames = 120;
  a.flow_speed = 0.0;
  a.palette = std::vector<Rgb>{{255, 0, 0}, {0, 0, 255}};
  // A layer without an id gets "L_md_" and its name. Visible defaults to true and locked to false.
  // The third declared layer, of kind audio, is not in this list.
  a.layers = {{"L_md_背景", "背景", true, true}, {"L_fx", "特效", false, false}};
  // A static cell carries its colour inside the element text, so cells of different colours are
  // different elements.
  const std::string deco = "STATIC:150,161,141";
  // The edge of the 4 by 3 grid, row by row: 12 cells less the inner (1,1) and (2,1) leaves 10.
  // The order matters, because the lists built from it are compared as sequences.
  const std::vector<CellXY> border = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1},
                                      {3, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}};
  // Each placed cell is expected twice: in cells, which has no layer, and in objects under its
  // layer's id. The "color" key written on this object leaves no trace in either.
  for (const auto& c : border) {
    a.cells.push_back({c[0], c[1], deco});
    a.objects.push_back({"L_md_背景", deco, std::nullopt, std::nullopt, c[0], c[1]});
  }
  a.cells.push_back({1, 1, "ELIMINATE"});
  a.cells.push_back({2, 1, "ELIMINATE"});
  // "layer" may hold a layer's id, as here, or its name, as for 小怪 below; both end as the id
  // "L_fx".
  a.objects.push_back({"L_fx", "ELIMINATE", "gem", std::nullopt, 1, 1});
  // The second "gem" cell stays in the spec although it shares its id with the first; it is the
  // (2,1) that the first warning names.
  a.objects.push_back({"L_fx", "ELIMINATE", "gem", std::nullopt, 2, 1});
  // A key repeated inside params is no error, unlike a repeated level field: the later value wins,
  // so hp is 3. A placed component is listed here and in assets, but not in cells.
  a.objects.push_back({"L_fx", "asset:小怪", std::nullopt, nlohmann::json{{"hp", 3}}, 0, 0});
  a.assets = {{"小怪", 0, 0}};
  // The second animation is written as a four-value array: an empty element, a layer name resolved
  // to its id, and from equal to to, which is allowed. What it leaves out becomes a move of 0, 0
  // and a step of 1.
  a.anims = {{"ELIMINATE", std::nullopt, 0, 59, 1, 0, 10}, {"", "L_fx", 5, 5, 0, 0, 1}};
  // The frame events are lowered in full even though this level declares layers; that they have no
  // effect there is told by a warning, not by dropping them.
  a.events.set = {{30, 0, 1, "SAFE"}};
  a.events.toggle = {{40, 3, 2}};
  FrameCellSpec bird;
  bird.frame = 0;
  bird.layer = "L_md_背景";
  bird.id = "bird";
  // With "rgb" present the element is made from the colour, and the "ref" text "deco" does not
  // appear in it.
  bird.element = "STATIC:1,2,3";
  bird.rotation = 90.0;
  bird.scale_x = 1.5;
  bird.alpha = 0.5;
  bird.visible = true;
  bird.path = std::vector<PointF>{{0.5, 0.5}};
  bird.params = nlohmann::json{{"k", {1}}};
  FrameCellSpec monster;
  monster.frame = 30;
  monster.layer = "L_fx";
  // The text gives this cell no id, so one is built from "i_md_", the layer's id, x and y.
  monster.id = "i_md_L_fx_1_2";
  monster.x = 1;
  monster.y = 2;
  // A "ref" that names a component gets the "asset:" prefix, the same form as for a placed object.
  monster.element = "asset:小怪";
  monster.easing = "easeIn";
  monster.ease_amount = 50;
  // The text writes the monster first, yet the bird at frame 0 on the first layer is expected
  // ahead of the monster at frame 30 on the second: these cells do not keep the order of the text.
  a.frame_cells = {bird, monster};
  // A clip without a layer goes to the track "音频", starting at frame 0; gain defaults to 1. The
  // doubled backslash in the raw text is one backslash in JSON, and it comes out as "/" in the
  // path.
  a.audio = std::vector<AudioClipSpec>{{"音频", 0, 0, 0.5f, false, std::nullopt, "", "bgm"},
                                       {"效果", 30, 0, 1.0f, true, "sfx/hit.wav", "", ""}};
  // The target is trimmed. With only lights given as false, score comes out false too while lives
  // stays true, whereas the empty reset of the lose exit gives true for all three. The "end" exit
  // has a blank target and is expected to stay unset.
  a.exits.win = ExitCfg{"@next", {ResetMask{false, false, true}, "big", "res_std_tile_wrong",
                                  ScreenEvent{"cleared", std::nullopt}}};
  a.exits.lose = ExitCfg{"@loop", {ResetMask{true, true, true}, {}, {}, {}}};
  // "lives" in the rule feeds loseOnMissCount, here 5, and leaves maxLives at 3. The key
  // "timelimit" with a small l is not an error and sets nothing, so timeLimit stays 0.
  a.params = {{"timeLimit", 0u},      {"eliminateScore", 10},     {"trapScore", -50},
              {"safeScore", 0},       {"trapDisappear", false},   {"winBonus", 100},
              {"moveReward", 1.0},    {"winCondition", "clearAll"}, {"targetScore", 0},
              {"failMode", "timeout"}, {"maxLives", 3u},          {"loseOnMissCount", 5u}};
  // What this level with declared layers does not use is reported.
  a.warnings = {
      "1 处摆放被忽略：同一图层上同一个对象（同一格、或同一个 id）只认先写的那条规则，先写的显示（(2,1)）",
      "1 段动画没写 layer：写了 layers 的关卡里动画只移动它 layer 指定的图层，这几段什么也不会动（给它们写 layer）",
      "frames 的 set / clear / toggle 在写了 layers 的关卡里不生效（按帧改格子请用 frames.cells，移动请用 animations）",
      "palette 在写了 layers 的关卡里不生效（颜色写在 STATIC 的 rgb 上）", "flow 在写了 layers 的关卡里不生效"};
  EXPECT_EQ(parsed.levels[0], a);
  // Compared as text, so the form counts: no spaces, keys in alphabetical order, and a null "text"
  // written out. The target is not part of it.
  EXPECT_EQ(exit_ext_json(parsed.levels[0].exits.win->ext),
            R"({"clip":"big","reset":{"lights":false,"lives":true,"score":false},)"
            R"("screenEvent":{"key":"cleared","text":null},"sfx":"res_std_tile_wrong"})");

  // This level is an array of ten values in field order: id, grid, type, slot, exit, rule, layers,
  // objects, animations, totalFrames. The remaining fields are left off and take their defaults.
  LevelSpec b;
  b.name = "转场";
  b.id = "t1";
  b.level_type = "TRANSITION";
  // The slot is trimmed and its Chinese name mapped to "big".
  b.slot = "big";
  b.grid = CellXY{3, 2};
  // An object with neither "at" nor "pattern" fills the whole grid, row by row, so y is the outer
  // loop. No layers are declared, and the objects list is expected to stay empty.
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) b.cells.push_back({x, y, "TRAP"});
  // Starts from the first level's params and puts back the defaults of the three its rule changed.
  // A further rule key added to that level has to be reset here as well. The "mode" in this
  // level's own rule changes nothing.
  b.params = a.params;
  b.params["eliminateScore"] = 100;
  b.params["moveReward"] = 0.1;
  b.params["loseOnMissCount"] = 3u;
  b.warnings = {"转场片段不做判定，rule 会被忽略"};
  EXPECT_EQ(parsed.levels[1], b);
}

}  // namespace
}  // namespace tavik::compile
