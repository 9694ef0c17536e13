// Placed objects: list a level's objects, save or delete one, and read or
// replace the further levels an object appears on. Current project only; the
// revision is not raised.
#include "editor/commands/handlers.hpp"
#include "editor/commands/record.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::handlers {

// Answers commands on placed objects by taking typed values out of Args, opening the project
// library and handing both to the store. Arguments are read before the library is opened, so a
// missing required or ill-typed one ends the command with nothing written. Reads reply with a JSON
// array, writes with null. Argument keys are camelCase, such as canvasId, while load_instances
// writes its records in snake_case, such as canvas_id.
Reply load_instances(Args& args) {
  auto canvas_id = args.get<std::string>("canvasId");
  auto pool = lib::project_library();
  json::Writer w;
  w.begin_array();
  for (const auto& i : store::list_instances(*pool, canvas_id))
    Record(w)
        .text("id", i.id)
        .text("object_id", i.object_id)
        .text("canvas_id", i.canvas_id)
        .text("element_id", i.element_id)
        .u32("pos_x", i.pos_x)
        .u32("pos_y", i.pos_y)
        .text("color_mode", i.color_mode)
        .opt_u32("functional_index", i.functional_index)
        .opt_text("rgb", i.rgb)
        .boolean("visible", i.visible)
        .end();
  w.end_array();
  return Reply::json_text(w.take());
}

// The row is built from the arguments alone and the stored one is not read first, so a caller
// changing one field must send the others too. An omitted functionalIndex or rgb reaches the store
// as an empty optional, not as the earlier value.
Reply save_instance(Args& args) {
  store::Instance i;
  i.id = args.get<std::string>("id");
  i.object_id = args.get<std::string>("objectId");
  i.canvas_id = args.get<std::string>("canvasId");
  i.element_id = args.get<std::string>("elementId");
  i.pos_x = args.get<std::uint32_t>("posX");
  i.pos_y = args.get<std::uint32_t>("posY");
  i.color_mode = args.get<std::string>("colorMode");
  i.functional_index = args.get<std::optional<std::uint32_t>>("functionalIndex");
  i.rgb = args.get<std::optional<std::string>>("rgb");
  i.visible = args.get<bool>("visible");
  auto pool = lib::project_library();
  store::upsert_instance(*pool, i);
  return Reply::null();
}

Reply delete_instance(Args& args) {
  auto id = args.get<std::string>("id");
  auto pool = lib::project_library();
  store::delete_instance(*pool, id);
  return Reply::null();
}

// canvasIds is the whole new list, so a level left out of it is dropped.
Reply set_object_levels(Args& args) {
  auto object_id = args.get<std::string>("objectId");
  auto canvas_ids = args.get<std::vector<std::string>>("canvasIds");
  auto pool = lib::project_library();
  // One transaction: a failure keeps the object's previous levels.
  store::set_object_levels(*pool, object_id, canvas_ids);
  return Reply::null();
}

Reply levels_of_object(Args& args) {
  auto object_id = args.get<std::string>("objectId");
  auto pool = lib::project_library();
  return Reply::strings(store::levels_of_object(*pool, object_id));
}

}  // namespace tavik::commands::handlers
