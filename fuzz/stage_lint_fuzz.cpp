// The stage project check on arbitrary input: the first line goes to the
// compiler and ESLint line parsers; the rest, split at the first NUL, becomes
// project.json and stage.json of a scratch project that the quick check reads.
// links: tavik_editor_stage
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "editor/stage/lint.hpp"
#include "fuzz/fuzz_util.hpp"

static const std::filesystem::path& scratch() { return tavik::fuzz::scratch_dir(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = tavik::fuzz::json_input(data, size);
  std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  tavik::stage_project::parse_tsc_line(line);
  tavik::stage_project::parse_eslint_line(line);
  if (nl == std::string_view::npos) return 0;
  std::string_view rest = in.substr(nl + 1);
  std::size_t nul = rest.find('\0');
  std::ofstream(scratch() / "project.json", std::ios::binary | std::ios::trunc) << rest.substr(0, nul);
  std::ofstream(scratch() / "stage.json", std::ios::binary | std::ios::trunc)
      << (nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));
  tavik::stage_project::lint_project(scratch().string(), false);
  return 0;
}
