#pragma once
// Start at login: an XDG autostart entry "$XDG_CONFIG_HOME/autostart/
// tavik-editor.desktop" (~/.config when the variable is unset) that starts
// this program. Failures throw tavik::Error with the system's text.
#include <filesystem>
#include <string>

namespace tavik::autostart {

std::filesystem::path entry_path();
// The program the entry starts: this process's own executable.
std::filesystem::path program_path();
// The entry's text for a program.
std::string entry_text(const std::filesystem::path& program);

// True when the entry exists, is not hidden, and starts this program.
bool is_enabled();
void enable();
void disable();

}  // namespace tavik::autostart
