/*
 * Turns the venue's JSON list of screens into a grid of windows and drives those windows through
 * ScreenWindowOps. A list from parse_stage_screens is what arrange_screen_windows takes; it
 * applies the places from compute_screen_grid only when the names differ from the last
 * arrangement. Those names sit in one process-wide record behind a mutex, which laid_out_screens
 * reads and reset_laid_out_screens clears. List order matters, because index i is also slot i + 1,
 * the window label and the entry in places. merged_screen_state and screen_root stand apart from
 * this state.
 */
#include "editor/playback/screens.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "editor/playback/state.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/project.hpp"

namespace tavik::playback {

namespace {

using nlohmann::json;

constexpr double kGap = 8;
constexpr double kGridWidthShare = 0.94;
constexpr double kGridHeightShare = 0.88;
// Above one sixth (about 0.167), so a grid that reaches this cap is not reported as too small. The
// 0.8 shared by all windows takes over from five screens on: 0.8 / 5 = 0.16.
constexpr double kOneWindowShare = 0.18;
constexpr double kAllWindowsShare = 0.8;
constexpr double kMinScale = 0.01;
constexpr std::int64_t kMinWidth = 160;
constexpr std::int64_t kMinHeight = 90;

// A non-negative integer's low 32 bits; else the default.
std::uint32_t unsigned_field(const json& entry, const char* key, std::uint32_t def) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_unsigned()) return def;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// Any integer's low 32 bits; else the default.
std::int32_t signed_field(const json& entry, const char* key, std::int32_t def) {
  auto it = entry.find(key);
  if (it == entry.end()) return def;
  // Tested before the general integer case, which is also true for unsigned values. The cast
  // through uint32 keeps the low bits: 4294967297 becomes 1, and -5 stays -5.
  if (it->is_number_unsigned()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
  if (it->is_number_integer()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
  return def;
}

// Nearest integer, halves away from zero.
double round_half_away(double v) { return std::round(v); }

std::int32_t clamp_i32(double v) {
  v = round_half_away(v);
  // NaN would pass through the clamp, and casting it, or a double out of range, to an integer is
  // undefined; hence zero here and the clamp below.
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

// Does not round, unlike clamp_i32: a fraction is cut off, so callers round first.
std::uint32_t clamp_u32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

struct LaidOut {
  std::mutex mu;
  // Empty until an arrangement completes, which keeps "never arranged" apart from a list of names.
  std::optional<std::vector<std::string>> names;
};
LaidOut& laid_out() {
  static LaidOut l;
  return l;
}

}  // namespace

std::vector<StageScreen> parse_stage_screens(std::string_view site_json) {
  std::vector<StageScreen> out;
  json doc = tavik::json::parse_generic(site_json);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto list = doc.find("screens");
  if (list == doc.end() || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto enabled = entry.find("enabled");
    // Only a boolean false drops the entry; a missing flag or one of another type keeps it.
    if (enabled != entry.end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
    auto name = entry.find("name");
    // A name of blanks alone names no screen, as in the venue's size list.
    if (name == entry.end() || !name->is_string() || text::trim(name->get_ref<const std::string&>()).empty()) continue;
    StageScreen s;
    // The name is kept as written; trimming serves only the blank test.
    s.name = name->get<std::string>();
    s.width = unsigned_field(entry, "width", 1920);
    s.height = unsigned_field(entry, "height", 1080);
    s.stage_x = signed_field(entry, "stageX", 16);
    s.stage_y = signed_field(entry, "stageY", 16);
    s.stage_w = unsigned_field(entry, "stageW", 480);
    s.stage_h = unsigned_field(entry, "stageH", 270);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<StageScreen> stage_screens() {
  // Read afresh on each call; a file that cannot be read counts as no screens.
  auto text = fsx::try_read_file(lib::site_json_path());
  if (!text) return {};
  return parse_stage_screens(*text);
}

std::string screen_label(std::size_t slot) { return std::string(kScreenLabelPrefix) + std::to_string(slot); }

ScreenGrid compute_screen_grid(const std::vector<StageScreen>& screens, const WorkArea& area) {
  ScreenGrid g;
  const std::size_t n = screens.size();
  if (n == 0) return g;
  const double W = area.width, H = area.height;
  double max_w = 1, max_h = 1, min_area = std::numeric_limits<double>::infinity();
  for (const auto& s : screens) {
    // A zero side counts as 1, which keeps the divisions by max_w, max_h and min_area defined.
    const double w = std::max<double>(s.width, 1), h = std::max<double>(s.height, 1);
    max_w = std::max(max_w, w);
    max_h = std::max(max_h, h);
    min_area = std::min(min_area, w * h);
  }
  min_area = std::max(min_area, 1.0);
  const double A = W * H;
  // The scale at which the smallest screen just reaches its permitted share. For one 1920×1080
  // screen on 1920×1040: sqrt(0.18 × 1996800 / 2073600) = 0.416.
  const double s0 = std::sqrt(std::min(kAllWindowsShare * A / double(n), kOneWindowShare * A) / min_area);

  double best = 0;
  std::size_t best_c = 1, best_r = n;
  for (std::size_t c = 1; c <= n; ++c) {
    // Rows are n / c rounded up: five screens in three columns need (5 + 3 - 1) / 3 = 2.
    const std::size_t r = (n + c - 1) / c;
    // The gaps come off the usable width before it is shared among columns sized for the widest
    // screen. Five 1920-wide screens in three columns on 1920 give (1804.8 - 16) / 5760 = 0.31.
    const double sx = (kGridWidthShare * W - double(c - 1) * kGap) / (max_w * double(c));
    const double sy = (kGridHeightShare * H - double(r - 1) * kGap) / (max_h * double(r));
    const double s = std::max(std::min({sx, sy, s0}), kMinScale);
    // Strictly greater, so a tie keeps the fewer columns: two 1920×1080 screens both reach 0.416
    // stacked or side by side, and are stacked.
    if (s > best) {
      best = s;
      best_c = c;
      best_r = r;
    }
  }
  const double s = best > 0 ? best : kMinScale;
  g.columns = best_c;
  g.rows = best_r;
  g.scale = s;

  const double cw = max_w * s;
  const double px = cw + kGap;
  const double py = max_h * s + kGap;
  // The last column has no gap after it, so one is taken off before the grid is centred.
  const double gw = double(best_c) * px - kGap;
  const double gh = double(best_r) * py - kGap;
  const double ox = area.x + (W - gw) * 0.5;
  const double oy = area.y + (H - gh) * 0.5;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = std::max<double>(screens[i].width, 1), h = std::max<double>(screens[i].height, 1);
    const std::size_t col = i % best_c, row = i / best_c;
    WindowPlace p;
    p.width = clamp_u32(std::max<double>(double(kMinWidth), round_half_away(w * s)));
    p.height = clamp_u32(std::max<double>(double(kMinHeight), round_half_away(h * s)));
    // Centred across its cell but aligned to the top of its row; the last row fills from the left.
    p.x = clamp_i32(ox + double(col) * px + (cw - w * s) * 0.5);
    p.y = clamp_i32(oy + double(row) * py);
    g.places.push_back(p);
  }
  const double shown = min_area * s * s;
  g.percent = A > 0 ? shown / A * 100.0 : 0;
  // The one pixel of slack keeps rounding error from flagging a screen that sits right at one
  // sixth.
  g.too_small = shown < A / 6.0 - 1.0;
  return g;
}

void arrange_screen_windows(const std::vector<StageScreen>& screens, ScreenWindowOps& ops, std::ostream& log) {
  if (screens.empty()) {
    log << "[screen] 舞台里没有启用屏幕，跳过" << std::endl;
    // Returns before the record is touched, so earlier names stay and no window is hidden.
    return;
  }
  std::vector<std::string> names;
  for (const auto& s : screens) names.push_back(s.name);
  bool unchanged;
  {
    auto& l = laid_out();
    std::lock_guard lock(l.mu);
    unchanged = l.names && *l.names == names;
  }

  // Only names are compared: a changed size under the same names is sent to the window below but
  // does not move it.
  if (auto area = ops.work_area(); area && !unchanged) {
    const ScreenGrid g = compute_screen_grid(screens, *area);
    for (std::size_t i = 0; i < screens.size(); ++i) {
      const std::string label = screen_label(i + 1);
      // A missing window leaves its cell empty; the others do not close up.
      if (ops.exists(label)) ops.place(label, g.places[i]);
    }
    double max_w = 1, max_h = 1;
    for (const auto& s : screens) {
      max_w = std::max<double>(max_w, std::max<double>(s.width, 1));
      max_h = std::max<double>(max_h, std::max<double>(s.height, 1));
    }
    if (g.too_small)
      log << fmt::format("[screen] 工作区放不下「每块 1/6」：当前单块 {:.1f}%（{} 块屏，{}×{} 网格）", g.percent,
                         screens.size(), g.columns, g.rows)
          << std::endl;
    log << fmt::format("[screen] 排布 {} 块屏：{}×{} 网格，单块约 {:.1f}%，内容 {}×{}", screens.size(), g.columns,
                       g.rows, g.percent, static_cast<std::uint64_t>(max_w), static_cast<std::uint64_t>(max_h))
        << std::endl;
  }

  for (std::size_t i = 0; i < screens.size(); ++i) {
    const std::string label = screen_label(i + 1);
    if (!ops.exists(label)) continue;
    // Sent on every call, moved or not, with the sizes as given, so a width of 0 goes out as 0.
    json payload = json::object();
    payload["slot"] = i + 1;
    payload["name"] = screens[i].name;
    payload["width"] = screens[i].width;
    payload["height"] = screens[i].height;
    ops.send(label, "screen-slot", payload);
  }
  // With two screens this hides slots 3 and 4; with four or more the loop does not run.
  for (std::size_t k = screens.size() + 1; k <= std::size_t(kHiddenSlotsUpTo); ++k) {
    const std::string label = screen_label(k);
    if (ops.exists(label)) ops.hide(label);
  }
  auto& l = laid_out();
  std::lock_guard lock(l.mu);
  // Stored even when there was no work area, so the same names do not trigger placing on a later
  // call.
  l.names = std::move(names);
}

std::optional<std::vector<std::string>> laid_out_screens() {
  auto& l = laid_out();
  std::lock_guard lock(l.mu);
  return l.names;
}

void reset_laid_out_screens() {
  auto& l = laid_out();
  std::lock_guard lock(l.mu);
  l.names.reset();
}

nlohmann::json merged_screen_state(const json& stored, const json& update) {
  json out = stored.is_null() ? json::object() : stored;
  if (!out.is_object() || !update.is_object()) return out;
  for (const auto& [key, value] : update.items()) {
    // Skipped, not erased: a "score" already in the stored state survives.
    if (key == "score" || key == "delta" || key == "lives" || key == "maxLives") continue;
    // The merge is one level deep: a nested object replaces the old one whole, and a null is
    // stored as a value.
    out[key] = value;
  }
  return out;
}

std::optional<std::filesystem::path> screen_root() {
  if (auto o = screen_root_override()) return o;
  return lib::current_project_dir();
}

}  // namespace tavik::playback
