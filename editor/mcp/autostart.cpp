/*
 * Turns start at login on and off by writing or removing one desktop entry, whose presence and
 * text are the only state. The entry names the running executable, and the check builds the same
 * quoted Exec line again to compare. Writer and check therefore have to share the quoting, or an
 * entry just written would read as disabled.
 */
#include "editor/mcp/autostart.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace tavik::autostart {

namespace fs = std::filesystem;

namespace {

fs::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored, as the XDG base directory rules ask.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw Error("HOME 未设置，找不到自启动目录");
  return fs::path(home) / ".config";
}

// An Exec argument in the quoted form of the desktop entry format.
std::string quoted(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // The percent sign is doubled because it starts a field code in Exec: /opt/50%$x becomes
    // "/opt/50%%\$x".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

fs::path entry_path() { return config_home() / "autostart" / "tavik-editor.desktop"; }

fs::path program_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(ec.message());
  return p;
}

std::string entry_text(const fs::path& program) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Tavik·互动影像设计器\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      quoted(program.string()));
}

bool is_enabled() {
  const fs::path p = entry_path();
  std::error_code ec;
  if (!fs::exists(p, ec)) {
    // A missing file sets no error and simply means disabled; ec is set when the lookup itself
    // failed.
    if (ec) throw Error(ec.message());
    return false;
  }
  const std::string text = fsx::read_file(p);
  if (text.find("\nHidden=true") != std::string::npos) return false;
  if (text.find("\nX-GNOME-Autostart-enabled=false") != std::string::npos) return false;
  // The newlines tie the match to a whole line. An entry for a program at another path counts as
  // disabled, and enable() overwrites it.
  return text.find("\nExec=" + quoted(program_path().string()) + "\n") != std::string::npos;
}

void enable() {
  const fs::path p = entry_path();
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) throw Error(ec.message());
  fsx::atomic_write(p, entry_text(program_path()));
}

void disable() {
  std::error_code ec;
  // Removing an entry that is not there is no error, so disabling twice works.
  fs::remove(entry_path(), ec);
  if (ec) throw Error(ec.message());
}

}  // namespace tavik::autostart
