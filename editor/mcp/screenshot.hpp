#pragma once
// The screenshot of the MCP tool: a screen area read through X11, the
// 32-bit top-down bitmap file it is written as, and where it may be written.
#include <filesystem>
#include <string>
#include <vector>

#include "editor/mcp/state.hpp"

namespace tavik::stage_mcp {

// The 54-byte header and the pixels (blue, green, red, fourth byte).
std::string encode_bmp(const Capture& shot);

// Reads the screen area at (x, y) of width × height (each at least 1) from
// the X display `display` (empty: $DISPLAY). Parts outside the screen are
// black. "GetDC 失败" when the display cannot be opened,
// "抓屏失败（BitBlt/GetDIBits）" when the pixels cannot be read.
Capture capture_screen_area(const std::string& display, int x, int y, int width, int height);

// Refuses a target outside every root (compared after resolving links of
// the existing part of the path):
// "截图只能写到系统临时目录或工程的 .qvx 目录里：{}".
void check_screenshot_target(const std::filesystem::path& target, const std::vector<std::filesystem::path>& roots);

// Creates the missing parent folders (inside a root) and writes the file
// through a temporary file beside it. The root the target lies under as
// spelled, and every folder below it, is entered by descriptor without
// following a link: a link there refuses the write, naming it.
// "写截图失败：{}".
void write_screenshot(const std::filesystem::path& target, const Capture& shot,
                      const std::vector<std::filesystem::path>& roots);

}  // namespace tavik::stage_mcp
