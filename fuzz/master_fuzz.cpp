// The master level text: sections and where they stand, a level rewritten
// in place, two masters joined, every level block read and lowered, the
// components checked, and the fingerprint of every level.
// links: tavik_engine tavik_common
#include "common/error.hpp"

#include <cstdlib>
#include <set>
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/export/layout.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  const std::string_view text = fuzz::text_of(data, size);
  // The marks of the sections are those of the sections split_master cuts.
  const auto sections = compile::split_master(text);
  const auto marks = compile::mark_sections(text);
  if (marks.size() != sections.size()) std::abort();
  for (std::size_t k = 0; k < marks.size(); ++k)
    if (marks[k].name != sections[k].name || marks[k].component != sections[k].component ||
        marks[k].start >= text.size())
      std::abort();
  // The spans are those of the same sections, in order, and a level written
  // anew where one stood reads as that level alone, its notes kept aside.
  const auto spans = compile::section_spans(text);
  if (spans.size() != sections.size()) std::abort();
  std::size_t from = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const auto& s = spans[k];
    if (s.start < from || s.start >= s.body || s.body > s.end || s.end > text.size() ||
        s.component != sections[k].component || (s.block == s.npos) != (s.block_end == s.npos) ||
        (s.block == s.npos) != !sections[k].block ||
        (s.block != s.npos && (s.block < s.body || s.block_end <= s.block || s.block_end > s.end)))
      std::abort();
    from = s.end;
    if (s.component) continue;
    static const std::string kSection = "## 第 1 关 · 新\n\n```json\n{}\n```\n";
    const std::string rewritten = export_::rewritten_section(text, s, kSection);
    const auto again = compile::split_master(rewritten);
    if (again.size() != 1 || again.front().block != std::optional<std::string>("{}\n")) std::abort();
    // The block's opening line stays as it stood.
    if (s.block != s.npos) {
      std::string_view open = text.substr(s.block, s.block_end - s.block);
      open = open.substr(0, open.find('\n'));
      while (!open.empty() && open.back() == '\r') open.remove_suffix(1);
      if (rewritten.find(open) == std::string::npos) std::abort();
    }
  }
  // A heading inside a fenced block is no section's, and stands after the
  // line that opens its block.
  std::set<std::size_t> starts;
  for (const auto& m : marks) starts.insert(m.start);
  for (const auto& h : compile::fenced_headings(text))
    if (h.start >= text.size() || starts.count(h.start) || h.fence_line >= h.line ||
        text.substr(h.start).find("## ") == std::string_view::npos)
      std::abort();
  // Two masters joined as the compile joins them: a fenced block the first
  // leaves open ends with it, so the second reads as it does alone.
  std::string joined;
  compile::join_master_text(joined, text);
  compile::join_master_text(joined, text);
  if (compile::split_master(joined).size() != 2 * sections.size() || compile::unclosed_fence(joined)) std::abort();
  try {
    const compile::ParsedMaster master = compile::parse_master(text);
    for (const auto& level : master.levels) (void)compile::level_fingerprint(level);
    (void)compile::level_ids(master.levels);
  } catch (const Error&) {
  }
  return 0;
}
