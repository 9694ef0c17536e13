// What the update service and the application-data folder hand to the
// self-update: the release description of a check, the player's
// latest-release answer, and the state file "app_update.json". The input is
// used as each of the three.
// links: tavik_editor_update
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "editor/update/update.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace up = tavik::update;
  static const bool env = [] {
    ::setenv("APPDATA", (tavik::fuzz::scratch_dir() / "appdata").c_str(), 1);
    return true;
  }();
  (void)env;
  const std::string_view text = tavik::fuzz::json_input(data, size);
  try {
    if (auto r = up::read_release(text)) (void)r->version.size();
  } catch (const tavik::Error&) {
  }
  try {
    (void)up::read_player_latest(text).dump();
  } catch (const tavik::Error&) {
  }
  tavik::fuzz::put_file(up::state_path(), text);
  const up::State s = up::load_state();
  (void)up::state_json(s);
  (void)up::state_view().dump();
  return 0;
}
