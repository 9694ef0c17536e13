// The screens around the floor: their pages (address, default page), which
// screen a window slot shows, reloading and arranging their windows, the
// screen state the pages show; the firewall rule for the step ports, the rule
// list, and the development tile simulator.
#include <algorithm>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/playback/firewall.hpp"
#include "editor/playback/scheme.hpp"
#include "editor/playback/screens.hpp"
#include "editor/playback/state.hpp"
#include "editor/playback/tile_sim.hpp"
#include "editor/playback/windows.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/compile/rule.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/screens.hpp"

namespace tavik::commands::handlers {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {
// Each handler reads its named arguments from Args, hands the work to the playback, project or
// compile layer and wraps the result in a Reply. Page lookup and page creation both start from
// playback::screen_root and share the 屏幕 folder, so a page made by one can be addressed by the
// other. A lookup that finds nothing answers null, while a request that cannot be carried out
// throws an Error with text for the user. The handlers keep no state of their own: windows, the
// stored screen state and the simulator process are reached through playback calls.
constexpr const char* kNoProject = "还没有打开工程";
constexpr const char* kEmptyScreenName = "屏名为空";

std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }
}  // namespace

// ---- Screen pages ----

Reply screen_page_url(Args& args) {
  // An absent, null or blank name counts as "no choice" and selects the first folder in the list.
  auto screen = args.get<std::optional<std::string>>("screen");
  auto root = playback::screen_root();
  if (!root) return Reply::null();
  // The folders as the scheme sees them: 屏幕 entered without following a
  // link, so no address is given for pages it would not serve.
  const auto folders = playback::screen_page_folders(*root);
  if (!folders) return Reply::null();
  std::optional<std::string> chosen;
  const std::string wanted = screen ? std::string(text::trim(*screen)) : std::string();
  if (!wanted.empty()) {
    // The match is exact and case-sensitive. A name that matches no folder leaves chosen empty, so
    // the caller gets null and not some other screen's page.
    if (std::find(folders->begin(), folders->end(), wanted) != folders->end()) chosen = wanted;
  } else if (!folders->empty()) {
    chosen = folders->front();
  }
  // The choice is final here: when the chosen folder has no page to serve, the answer is null and
  // the next folder is not tried.
  if (!chosen || !playback::screen_page_servable(*root, *chosen)) return Reply::null();
  return Reply::string(playback::screen_page_address(*chosen));
}

Reply open_screen_page(Args& args) {
  auto screen = args.get<std::string>("screen");
  // The blank name is tested first so that it gets its own message; a usable name goes on to the
  // second throw.
  if (text::trim(screen).empty()) throw Error(kEmptyScreenName);
  throw Error("本地只读服务没起来（检查端口占用，或设置里的 mcpPort）");
}

Reply ensure_screen_page(Args& args) {
  auto name = args.get<std::string>("name");
  auto width = args.get<std::uint32_t>("width");
  auto height = args.get<std::uint32_t>("height");
  auto root = playback::screen_root();
  if (!root) throw Error(kNoProject);
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) throw Error(kEmptyScreenName);
  // The trimmed name goes into the page text, the safe form names the folder: "a b:c" is stored
  // under "a-b_c".
  const std::string folder_name = screens::safe_screen_name(trimmed);
  const fs::path folder = *root / lib::kScreensFolder / folder_name;
  // The page folder and 屏幕 itself are opened from the project folder
  // without following a link: one that is a link is named and refused.
  fsx::Dir page;
  try {
    page = fsx::open_dir_within(*root, folder, true);
  } catch (const Error& e) {
    throw Error("创建屏幕目录失败 " + path_text(folder) + "：" + e.message());
  }
  // Written through the opened folder handle, not by path, so the link check above still holds for
  // the write. An existing index.html is kept whatever size is passed. A width or height of 0 is
  // raised to 1.
  project::write_if_missing(page, "index.html",
                            project::screen_page_html(trimmed, std::max<std::uint32_t>(width, 1),
                                                      std::max<std::uint32_t>(height, 1)));
  // The folder name can differ from the name passed in, and it is the one screen_page_url matches
  // against.
  return Reply::string(folder_name);
}

Reply screen_at(Args& args) {
  auto slot = args.get<std::uint32_t>("slot");
  const auto list = playback::stage_screens();
  // Slots count from 1, and slot 0 also means the first screen: 0 and 1 give index 0, 3 gives
  // index 2. Testing for 0 first keeps the subtraction from wrapping.
  const std::size_t index = slot == 0 ? 0 : std::size_t(slot) - 1;
  if (index >= list.size()) return Reply::null();
  json out = json::object();
  out["height"] = list[index].height;
  out["name"] = list[index].name;
  // The slot is echoed as asked, so a request for slot 0 answers 0, not 1.
  out["slot"] = slot;
  out["width"] = list[index].width;
  return Reply::value(out);
}

Reply reload_screen(Args& args) {
  // Absent and null both mean a forced reload.
  const bool force = args.get<std::optional<bool>>("force").value_or(true);
  auto dir = lib::current_project_dir();
  if (!dir) throw Error(kNoProject);
  const auto now = lib::screens_fingerprint(*dir);
  const auto stored = lib::stored_screens_fingerprint();
  // With no stored fingerprint there is nothing to compare, which counts as unchanged; only a
  // forced call reloads then.
  const bool changed = stored && *stored != now;
  ordered_json out;
  if (!force && !changed) {
    out["reloaded"] = false;
    out["screens"] = 0;
    return Reply::json_text(out.dump());
  }
  // The fingerprint is stored before the windows reload, so a page edited during the reload still
  // differs from it and is picked up by the next unforced call.
  lib::refresh_screens_fingerprint();
  // A negative result from the window layer is reported as 0 screens.
  const int count = std::max(playback::reload_screen_windows(), 0);
  std::cout << "[screen] 重挂屏幕页 " << count << " 块（force=" << (force ? "true" : "false") << "）" << std::endl;
  out["reloaded"] = true;
  out["screens"] = count;
  return Reply::json_text(out.dump());
}

// ---- Firewall ----

Reply firewall_check(Args&) { return Reply::json_text(playback::firewall_info_json(playback::firewall_rule_exists())); }

Reply firewall_allow(Args&) { return Reply::string(playback::add_firewall_rule()); }

// ---- Rule list and screen state ----

Reply list_rules(Args&) { return Reply::json_text(compile::rules_json().dump()); }

Reply set_screen_state(Args& args) {
  auto state = args.get<json>("state");
  // Merging inside the callback makes read and write one update. Fetching the state, merging and
  // storing it in separate calls could drop members the play host merged in between.
  playback::update_screen_state([&](json& stored) { stored = playback::merged_screen_state(stored, state); });
  return Reply::null();
}

Reply screen_state(Args&) { return Reply::value(playback::screen_state()); }

Reply open_screen(Args&) {
  // Checked before the layout call, so the windows are left untouched when no screen is enabled.
  if (playback::stage_screens().empty()) throw Error("舞台里还没有启用屏幕：先到「舞台」添加屏幕");
  playback::layout_screen_windows();
  return Reply::null();
}

// ---- Tile simulator ----

Reply sim_start(Args& args) {
  // The config is taken as any JSON value, even null or a number; its shape is not checked here.
  // scriptText may be left out, autorun may not.
  auto config = args.get<json>("config");
  auto script = args.get<std::optional<std::string>>("scriptText");
  auto autorun = args.get<bool>("autorun");
  return Reply::value(playback::start_tile_sim(config, script, autorun));
}

Reply sim_stop(Args&) {
  playback::stop_tile_sim_and_forget();
  return Reply::null();
}

Reply sim_status(Args&) { return Reply::value(playback::tile_sim_status()); }

}  // namespace tavik::commands::handlers
