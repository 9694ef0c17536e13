// The AI-tool files a user or another program may leave behind: the custom
// command of ai-tool.json (split into an argument vector), the choice file
// itself, and the MCP settings files merged by the settings writer. The input
// is used as all three; the settings go to a scratch project folder.
// links: tavik_editor_mcp
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "editor/mcp/ai_tools.hpp"
#include "editor/mcp/skills.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sp = tavik::stage_project;
  namespace fs = std::filesystem;
  const std::string_view text = tavik::fuzz::json_input(data, size);
  ::setenv("PATH", "/nonexistent", 1);
  (void)sp::split_command(text);

  static const fs::path dir = tavik::fuzz::scratch_dir();
  static const bool made = [] {
    fs::create_directories(dir / "appdata/Orvane");
    fs::create_directories(dir / "proj/.cursor");
    ::setenv("APPDATA", (dir / "appdata").c_str(), 1);
    return true;
  }();
  (void)made;
  std::ofstream(dir / "appdata/Orvane/ai-tool.json", std::ios::binary | std::ios::trunc) << text;
  try {
    (void)sp::ai_tool_argv(sp::load_ai_tool_config(), "/p");
  } catch (const tavik::Error&) {
  }
  std::ofstream(dir / "proj/.cursor/mcp.json", std::ios::binary | std::ios::trunc) << text;
  try {
    (void)sp::write_mcp_configs(dir / "proj");
  } catch (const tavik::Error&) {
  }
  return 0;
}
