// The master level text: sections, every level block read and lowered, the
// components checked, and the fingerprint of every level.
#include "common/error.hpp"

#include <cstdlib>
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/source.hpp"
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
  try {
    const compile::ParsedMaster master = compile::parse_master(text);
    for (const auto& level : master.levels) (void)compile::level_fingerprint(level);
    (void)compile::level_ids(master.levels);
  } catch (const Error&) {
  }
  return 0;
}
