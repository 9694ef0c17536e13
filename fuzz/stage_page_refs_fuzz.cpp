// Published stage pages: the reference scanners and the single-file page
// rewrite take any bytes. The input is split at its first NUL into a page and
// a script; both are written to a scratch folder that the check and the
// rewrite then read.
// links: tavik_editor_publish
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "editor/publish/stage_refs.hpp"
#include "editor/publish/stage_share.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sp = tavik::stage_project;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sp::find_js_refs(sp::strip_js_comments(text));
  (void)sp::html_attr(text, "src");

  const std::filesystem::path& dir = tavik::fuzz::scratch_dir();
  std::size_t nul = text.find('\0');
  std::string_view page = text.substr(0, nul);
  std::string_view script = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  std::ofstream(dir / "index.html", std::ios::binary | std::ios::trunc) << page;
  std::ofstream(dir / "app.js", std::ios::binary | std::ios::trunc) << script;
  (void)sp::check_references(dir);
  std::vector<std::string> log;
  sp::inline_share_page(dir, log);
  return 0;
}
