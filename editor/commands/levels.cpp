// Levels: list, create or edit, set the type, game and exits of, reorder and
// delete the levels of the current project. Every successful write raises
// the project revision with last writer "editor".
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/commands/record.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/project/master_text.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::handlers {

namespace {
constexpr const char* kControlInName = "关卡名称不能包含换行、制表符等控制字符";
}  // namespace

Reply load_canvases(Args& args) {
  auto pool = lib::project_library();
  json::Writer w;
  w.begin_array();
  for (const auto& c : store::list_canvases(*pool))
    Record(w)
        .text("id", c.id)
        .text("name", c.name)
        .text("mode", c.mode)
        .u32("width", c.width)
        .u32("height", c.height)
        .text("coord_mode", c.coord_mode)
        .text("layout", c.layout)
        .i64("ord", c.ord)
        .text("level_type", c.level_type)
        .opt_text("game_mode", c.game_mode)
        .opt_text("game_params", c.game_params)
        .opt_text("next_level_id", c.next_level_id)
        .opt_text("on_win_level_id", c.on_win_level_id)
        .opt_text("on_lose_level_id", c.on_lose_level_id)
        .opt_text("next_ext", c.next_ext)
        .opt_text("on_win_ext", c.on_win_ext)
        .opt_text("on_lose_ext", c.on_lose_ext)
        .end();
  w.end_array();
  return Reply::json_text(w.take());
}

Reply save_canvas(Args& args) {
  auto id = args.get<std::string>("id");
  auto name = args.get<std::string>("name");
  auto mode = args.get<std::string>("mode");
  auto width = args.get<std::uint32_t>("width");
  auto height = args.get<std::uint32_t>("height");
  auto coord_mode = args.get<std::string>("coordMode");
  auto layout = args.get<std::optional<std::string>>("layout");
  // The name heads the level's section in the master text, on one line.
  if (project::has_control_character(name)) throw Error(kControlInName);

  auto pool = lib::project_library();
  // A failed read fails the command: the stored level (its order, type, game
  // and exits) is never written over with defaults.
  auto found = store::get_canvas(*pool, id);
  store::Canvas c = found ? std::move(*found) : store::new_canvas(id, name, mode, width, height, coord_mode);
  c.name = name;
  c.mode = mode;
  c.width = width;
  c.height = height;
  c.coord_mode = coord_mode;
  if (layout) {
    const std::string_view l = text::trim(*layout);
    if (l == "column-major") c.layout = "column-major";
    else if (!l.empty()) c.layout = "row-major";
  }
  store::upsert_canvas(*pool, c);
  lib::mark_edited(*pool);
  return Reply::null();
}

Reply save_level_meta(Args& args) {
  auto id = args.get<std::string>("id");
  auto meta = args.get<nlohmann::json>("meta");

  auto pool = lib::project_library();
  auto found = store::get_canvas(*pool, id);
  if (!found) throw Error(fmt::format("关卡不存在：{}", id));
  store::Canvas c = std::move(*found);

  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!meta.is_object()) return std::nullopt;
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto t = text_of("levelType")) c.level_type = *t == "TRANSITION" ? "TRANSITION" : "NORMAL";
  c.game_mode = text_of("gameMode");
  c.game_params = text_of("gameParams");
  c.next_level_id = text_of("nextLevelId");
  c.on_win_level_id = text_of("onWinLevelId");
  c.on_lose_level_id = text_of("onLoseLevelId");
  c.next_ext = text_of("nextExt");
  c.on_win_ext = text_of("onWinExt");
  c.on_lose_ext = text_of("onLoseExt");
  store::upsert_canvas(*pool, c);
  lib::mark_edited(*pool);
  return Reply::null();
}

Reply reorder_levels(Args& args) {
  auto ids = args.get<std::vector<std::string>>("ids");
  auto pool = lib::project_library();
  std::int64_t i = 0;
  for (const auto& id : ids) store::set_canvas_ord(*pool, id, i++);
  lib::mark_edited(*pool);
  return Reply::null();
}

Reply delete_canvas(Args& args) {
  auto id = args.get<std::string>("id");
  auto pool = lib::project_library();
  // Frame model, placed objects, level row and the links that go with the
  // level (objects of other levels shown on it, its own shown elsewhere) go
  // in one transaction. The answer stays null: the command has no words.
  store::delete_canvas(*pool, id);
  lib::mark_edited(*pool);
  return Reply::null();
}

}  // namespace tavik::commands::handlers
