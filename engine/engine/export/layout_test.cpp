// How a save lays out the master files: every text but a written level's
// heading line and json block stays, and the text reads as the levels and
// components it is to hold.
#include "engine/engine/export/layout.hpp"

#include "common/text.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/project/master_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace tavik::export_ {
namespace {

const std::string kNew = "## 第 7 关 · 新\n\n```json\n{\n  \"grid\": [7,7]\n}\n```\n";

// The one level section of `text`, rewritten as kNew.
std::string rewrite(const std::string& text) {
  const auto spans = compile::section_spans(text);
  EXPECT_EQ(spans.size(), 1u) << text;
  return spans.empty() ? "" : rewritten_section(text, spans.front(), kNew);
}

TEST(MasterLayout, ALevelRewrittenKeepsTheTextAroundItsBlock) {
  struct Case {
    const char* what;
    std::string before, after;
  };
  const Case cases[] = {
      {"notes before and after the block", "## 第 1 关 · 旧\n\n注一\n\n```json\n{}\n```\n\n注二\n",
       "## 第 7 关 · 新\n\n注一\n\n```json\n{\n  \"grid\": [7,7]\n}\n```\n\n注二\n"},
      {"the block right under the heading", "## 旧\n```json\n{}\n```\n", "## 第 7 关 · 新\n```json\n{\n  \"grid\": [7,7]\n}\n```\n"},
      {"another code block and a table before the block",
       "## 旧\n\n```text\n草稿\n```\n| a | b |\n\n```json\n{}\n```\n",
       "## 第 7 关 · 新\n\n```text\n草稿\n```\n| a | b |\n\n```json\n{\n  \"grid\": [7,7]\n}\n```\n"},
      {"no block: its text stays before the new one", "## 旧\n\n只有说明", "## 第 7 关 · 新\n\n只有说明\n```json\n{\n  \"grid\": [7,7]\n}\n```\n"},
      {"a block never closed", "## 旧\n\n注\n```json\n{}\n", "## 第 7 关 · 新\n\n注\n```json\n{\n  \"grid\": [7,7]\n}\n```\n"},
      {"the last line without a line feed", "## 旧\n\n```json\n{}\n```\n后记", "## 第 7 关 · 新\n\n```json\n{\n  \"grid\": [7,7]\n}\n```\n后记"},
      {"CRLF lines", "## 旧\r\n\r\n注\r\n```json\r\n{}\r\n```\r\n后记\r\n",
       "## 第 7 关 · 新\n\r\n注\r\n```json\n{\n  \"grid\": [7,7]\n}\n```\n后记\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rewrite(c.before), c.after);
    // It reads as the new level, and holds the same notes.
    const auto sections = compile::split_master(c.after);
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections.front().block, compile::split_master(kNew).front().block);
    EXPECT_EQ(text::trim(section_notes(c.after, compile::section_spans(c.after).front())),
              text::trim(section_notes(c.before, compile::section_spans(c.before).front())));
  }
}

// ---- Random masters laid out by random saves ----

struct Generated {
  std::vector<std::string> names;  // files
  std::vector<std::string> texts;
  std::vector<std::vector<std::optional<std::string>>> levels;
  std::vector<std::string> notes;  // every note line written
  std::map<std::string, std::string> components;  // section text → its file
};

// Masters of random levels ("L<n>", level id "id<n>"), components and notes
// (each a line of its own, "注<n>", sometimes a table, another code block or
// a fenced block that shows a heading and a json block) before the first
// heading, between a heading and its block and after it; sometimes the last
// note leaves its fence open.
Generated generate(std::mt19937_64& rng, int& next) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  Generated g;
  auto note = [&] {
    std::string line = fmt::format("〔注{}〕", next++);
    g.notes.push_back(line);
    switch (pick(6)) {
      case 0: return "| " + line + " | 值 |\n|---|---|\n";
      case 1: return "```text\n" + line + "\n```\n";
      case 2: return "~~~\n## " + line + "\n```json\n{}\n```\n~~~\n";
      case 3: return "````markdown\n## " + line + "\n```\n````\n";
      default: return line + "\n";
    }
  };
  auto maybe_notes = [&] {
    std::string out;
    if (pick(3) == 0) out += "\n";
    for (std::size_t n = pick(3); n > 0; --n) out += note() + (pick(2) ? "\n" : "");
    return out;
  };
  const std::size_t files = 1 + pick(3);
  for (std::size_t f = 0; f < files; ++f) {
    std::string text = pick(3) == 0 ? "# 标题\n\n" + note() + "\n" : maybe_notes();
    std::vector<std::optional<std::string>> levels;
    std::vector<std::string> components;
    for (std::size_t s = 1 + pick(3); s > 0; --s) {
      const int n = next++;
      if (pick(4) == 0) {
        const std::string section = fmt::format("## 组合 · C{}\n", n) + maybe_notes() +
                                    "```json\n{\"parts\": [{\"element\": \"TRAP\"}]}\n```\n" + maybe_notes();
        components.push_back(section);
        text += section;
        continue;
      }
      text += fmt::format("## 第 {} 关 · L{}\n", n, n) + maybe_notes();
      if (pick(6) != 0) text += fmt::format("```json\n{{\"grid\": [{}, 7]}}\n```\n", n % 9 + 1);
      text += maybe_notes();
      levels.push_back(pick(8) == 0 ? std::nullopt : std::optional<std::string>(fmt::format("id{}", n)));
    }
    if (pick(6) == 0) {  // a fence left open
      const std::string line = fmt::format("〔注{}〕", next++);
      g.notes.push_back(line);
      text += "```text\n## " + line + "\n";
    }
    if (pick(4) == 0 && !text.empty() && text.back() == '\n') text.pop_back();  // no line feed at the end
    for (auto& c : components) {
      if (text.find(c) == std::string::npos) c.pop_back();
      g.components[c] = fmt::format("{:02}-m.md", f);
    }
    g.names.push_back(fmt::format("{:02}-m.md", f));
    g.texts.push_back(std::move(text));
    g.levels.push_back(std::move(levels));
  }
  return g;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(MasterLayout, EveryNoteStaysOnceAndTheTextReadsAsTheLevelsWritten) {
  const char* env = std::getenv("TAVIK_LAYOUT_CASES");
  const int cases = env ? std::atoi(env) : 300;
  for (int seed = 1; seed <= cases; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    int next = 1;
    const Generated g = generate(rng, next);
    std::vector<FoundMaster> found;
    for (std::size_t f = 0; f < g.names.size(); ++f) found.push_back({g.names[f], g.texts[f], "", g.levels[f]});
    // Each level written (into its own file, another master or a new one),
    // left as it is, or deleted; one level a file.
    std::vector<WrittenLevel> written;
    std::set<std::string> unwritten, targets;
    std::map<std::string, std::string> name_of;  // level id → its name as written
    for (std::size_t f = 0; f < g.names.size(); ++f)
      for (const auto& id : g.levels[f]) {
        if (!id) continue;
        const std::size_t what = pick(10);
        if (what == 0) continue;  // deleted
        if (what == 1) {
          unwritten.insert(*id);
          continue;
        }
        std::string file = what < 6 ? g.names[f] : what < 8 ? g.names[pick(g.names.size())] : fmt::format("{:02}-新.md", next++);
        if (!targets.insert(file).second) {
          file = fmt::format("{:02}-另.md", next++);
          targets.insert(file);
        }
        const std::string name = fmt::format("W{}", id->substr(2));
        name_of[*id] = name;
        written.push_back({*id, file, project::format_level_section(1, name, nlohmann::json{{"grid", {7, 7}}})});
      }
    const MasterLayout layout = lay_out_masters(found, written, unwritten);
    std::string all;
    for (const auto& [file, text] : layout.texts) all += text + "\n";
    for (const auto& [master, text] : layout.apart) all += text + "\n";
    // Every note is there once: in the files or kept apart.
    for (const auto& n : g.notes) EXPECT_EQ(occurrences(all, n), 1u) << n << "\n" << all;
    // Every component stays in its master, byte for byte.
    for (const auto& [section, file] : g.components) {
      ASSERT_TRUE(layout.texts.count(file)) << file;
      EXPECT_NE(layout.texts.at(file).find(section), std::string::npos) << section;
    }
    // Each file reads as the levels written into it (their heading and
    // block) and the levels left as they are.
    for (const auto& [file, text] : layout.texts) {
      std::vector<std::string> read, expected;
      for (const auto& s : compile::split_master(text))
        if (!s.component) read.push_back(s.title + "|" + s.block.value_or("-"));
      for (const auto& w : written)
        if (w.file == file) {
          const auto s = compile::split_master(w.section).front();
          expected.push_back(s.title + "|" + *s.block);
        }
      for (std::size_t f = 0; f < g.names.size(); ++f) {
        if (g.names[f] != file) continue;
        std::size_t place = 0;
        for (const auto& s : compile::split_master(g.texts[f])) {
          if (s.component) continue;
          const auto& id = g.levels[f][place++];
          if (id && unwritten.count(*id)) expected.push_back(s.title + "|" + s.block.value_or("-"));
        }
      }
      std::sort(read.begin(), read.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(read, expected) << file << "\n" << text;
      // No note became a block, nor a block a stray one.
      EXPECT_TRUE(compile::stray_json_blocks(text).empty()) << file << "\n" << text;
    }
    // Laid out again as they now stand, nothing changes.
    std::vector<FoundMaster> again;
    for (const auto& [file, text] : layout.texts) {
      std::vector<std::optional<std::string>> levels;
      for (const auto& s : compile::split_master(text)) {
        if (s.component) continue;
        std::optional<std::string> id;
        for (const auto& [level, name] : name_of)
          if (s.name == name) id = level;
        for (std::size_t f = 0; f < g.names.size() && !id; ++f) {
          std::size_t place = 0;
          for (const auto& t : compile::split_master(g.texts[f])) {
            if (t.component) continue;
            const auto& was = g.levels[f][place++];
            if (was && unwritten.count(*was) && t.title == s.title) id = was;
          }
        }
        levels.push_back(id);
      }
      again.push_back({file, text, "", levels});
    }
    const MasterLayout second = lay_out_masters(again, written, unwritten);
    EXPECT_EQ(second.texts, layout.texts);
    EXPECT_TRUE(second.apart.empty());
    EXPECT_TRUE(second.carried.empty());
  }
}

}  // namespace
}  // namespace tavik::export_
