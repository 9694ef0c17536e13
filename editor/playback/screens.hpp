#pragma once
// The venue's screens and the arrangement of their windows: which screens are
// enabled (site.json "screens"), the grid the windows take on the work area
// of a monitor, the slot each window shows, and the root the screen pages are
// served from. The windows themselves live in the shell, which reaches this
// code through ScreenWindowOps.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavik::playback {

// One enabled entry of the venue's "screens" list.
struct StageScreen {
  std::string name;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::int32_t stage_x = 16;
  std::int32_t stage_y = 16;
  std::uint32_t stage_w = 480;
  std::uint32_t stage_h = 270;
  bool operator==(const StageScreen&) const = default;
};

// The enabled screens of a venue document, in list order; text that is not
// JSON, or a document without a "screens" array, gives none.
std::vector<StageScreen> parse_stage_screens(std::string_view site_json);
// The enabled screens of site.json in the application-data folder.
std::vector<StageScreen> stage_screens();

// "screen_" followed by the slot number (counting from 1).
std::string screen_label(std::size_t slot);
inline constexpr std::string_view kScreenLabelPrefix = "screen_";
inline constexpr int kHiddenSlotsUpTo = 4;

// A monitor's work area in physical pixels.
struct WorkArea {
  int x = 0, y = 0;
  int width = 0, height = 0;
};

// One window's place and size in physical pixels.
struct WindowPlace {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const WindowPlace&) const = default;
};

// The grid the windows of `screens` take on `area`.
struct ScreenGrid {
  std::size_t columns = 0, rows = 0;
  double scale = 0;
  std::vector<WindowPlace> places;  // one a screen, in order
  double percent = 0;               // the smallest screen's share of the area, in percent
  bool too_small = false;           // below one sixth of the area
};
ScreenGrid compute_screen_grid(const std::vector<StageScreen>& screens, const WorkArea& area);

// What the arrangement does to the shell's windows. Calls on windows that do
// not exist are never made; failures are the implementation's to ignore.
class ScreenWindowOps {
public:
  virtual ~ScreenWindowOps() = default;
  // The work area of the monitor holding the main window (else the primary
  // monitor); none when there is no monitor.
  virtual std::optional<WorkArea> work_area() = 0;
  virtual bool exists(const std::string& label) = 0;
  virtual void place(const std::string& label, const WindowPlace& place) = 0;
  // Sends the event `name` with `payload` to that window only.
  virtual void send(const std::string& label, std::string_view name, const nlohmann::json& payload) = 0;
  virtual void hide(const std::string& label) = 0;
};

// Arranges the windows of `screens`: places them on a grid the first time and
// whenever the list of names changed, then tells each window its slot
// ("screen-slot"), hides the windows of unused slots up to 4 and remembers the
// names. Log lines go to `log`.
void arrange_screen_windows(const std::vector<StageScreen>& screens, ScreenWindowOps& ops,
                            std::ostream& log);

// The names of the last arrangement (none before the first).
std::optional<std::vector<std::string>> laid_out_screens();
void reset_laid_out_screens();  // tests

// The screen state after `set_screen_state` with `update`: when both are
// objects, the members of `update` replace or join those of `stored`, except
// "score", "delta", "lives" and "maxLives" (the play host's own); otherwise
// `stored` stays (null counts as an empty object).
nlohmann::json merged_screen_state(const nlohmann::json& stored, const nlohmann::json& update);

// The folder the screen pages are served from: the played artifact's pages
// while one plays, else the current project's folder; none without either.
std::optional<std::filesystem::path> screen_root();

}  // namespace tavik::playback
