// Elements: list, save, re-bind the sound of, and delete the capability
// elements. The personal library is written first, the current project's
// database second; neither write raises the project revision.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/commands/record.hpp"
#include "editor/workspace/dto.hpp"
#include "editor/workspace/library.hpp"
#include "editor/workspace/project.hpp"
#include "engine/engine/project/library.hpp"
#include "engine/engine/project/std_sfx.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::handlers {

namespace {

// Thrown by save_element when a built-in element arrives without a sound resource, the one thing
// that may be changed on it.
constexpr const char* kBuiltinElementEdit = "系统内置的基础能力元件不可修改（需要自定义请新建元件）。";
// The keys of an element payload in declared order.
constexpr std::array<const char*, 12> kPayloadKeys = {"id",        "name",         "category",       "width",
                                                      "height",    "points",       "colorMode",      "functionalIndex",
                                                      "rgb",       "capabilityType", "soundResourceId", "soundGain"};

// Thrown by delete_element before the usage count, so a built-in element that is also placed gets
// this message.
constexpr const char* kBuiltinElementDelete = "这是系统内置的基础能力元件，不能删除。如需自定义请新建元件。";

// ElementDto: the element's fields with the library row's scope between
// capability_type and sound_resource_id.
void write_element_dto(json::Writer& w, const store::Element& e, const std::string& scope) {
  // The order of these calls is the key order of the answer. Keys are snake_case here, unlike the
  // camelCase payload keys that save_element reads, and an unset optional is written as null
  // rather than left out.
  Record(w)
      .text("id", e.id)
      .text("name", e.name)
      .text("category", e.category)
      .u32("width", e.width)
      .u32("height", e.height)
      .text("points", e.points)
      .text("color_mode", e.color_mode)
      .opt_u32("functional_index", e.functional_index)
      .opt_text("rgb", e.rgb)
      .opt_text("capability_type", e.capability_type)
      .text("scope", scope)
      .opt_text("sound_resource_id", e.sound_resource_id)
      .f32("sound_gain", e.sound_gain)
      .end();
}

}  // namespace

// The answer comes from the personal library alone. Seeding the standard sounds and mirroring into
// the project are side work whose failures must not cost the caller the list, so each has its own
// try block.
Reply load_elements(Args& args) {
  auto library = lib::resource_library();
  auto project = lib::project_library();
  auto rows = store::list_elements_with_scope(*library);
  try {
    // Runs before the mirror but does not gate it: a failure is logged and the steps below still
    // run.
    std_sfx::ensure_std_sfx(*project, lib::resource_dir());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", fmt::format("[std_sfx] 补齐标准音效失败（忽略）: {}", error_text(e)).c_str());
  }
  try {
    library::sync_elements(*library, *project);
  } catch (const std::exception&) {
    // The mirror is refreshed again by the next call.
  }
  json::Writer w;
  w.begin_array();
  for (const auto& [element, scope] : rows) write_element_dto(w, element, scope);
  w.end_array();
  return Reply::json_text(w.take());
}

// Everything that can refuse the request, from payload errors to the built-in check, comes before
// the first write.
Reply save_element(Args& args) {
  auto raw = args.get<nlohmann::json>("payload");
  lib::ElementPayload p;
  try {
    // The positional form: exactly the twelve values in order.
    if (raw.is_array()) {
      // Must precede the copy loop. Indexing past the end of a non-const nlohmann array pads it
      // with nulls, so a short array would otherwise pass as one with unset values.
      if (raw.size() != kPayloadKeys.size())
        throw json::ReadError(json::ReadError::Fault::InvalidLength, "struct ElementPayload with 12 elements",
                              fmt::format("invalid length {}, expected struct ElementPayload with 12 elements", raw.size()));
      nlohmann::json object = nlohmann::json::object();
      for (std::size_t i = 0; i < kPayloadKeys.size(); ++i) object[kPayloadKeys[i]] = raw[i];
      raw = std::move(object);
    }
    p = lib::element_payload_from_json(raw);
  } catch (const json::ReadError& e) {
    // Also receives the length error thrown above, so both payload forms fail with the same
    // argument frame as any other bad argument.
    throw ArgError(Args::error_text("payload", args.command(), e.bare()));
  }

  auto library = lib::resource_library();
  auto project = lib::project_library();
  // Read before any write, because an empty scope later marks an element that still needs one.
  const auto scope = store::element_scope(*library, p.id);

  // The sound binding: the one given, else the one the library holds.
  std::optional<std::string> sound;
  float gain = 1.0f;
  // A gain counts only together with a resource. With 0.5 stored, a payload holding soundGain 0.9
  // but no soundResourceId keeps 0.5; a resource without a gain gets 1.0. Leaving the resource out
  // never unbinds the sound.
  if (p.sound_resource_id) {
    sound = p.sound_resource_id;
    gain = p.sound_gain.value_or(1.0f);
  } else {
    for (const auto& [e, s] : store::list_elements_with_scope(*library))
      if (e.id == p.id) {
        sound = e.sound_resource_id;
        gain = e.sound_gain;
        break;
      }
  }

  // For a built-in element only the binding is stored, and a changed name or size in the same
  // payload is dropped without an error.
  if (lib::is_builtin_scope(scope)) {
    if (!p.sound_resource_id) throw Error(kBuiltinElementEdit);
    store::set_element_sound(*library, p.id, sound, gain);
    store::set_element_sound(*project, p.id, sound, gain);
    return Reply::null();
  }

  store::Element e;
  e.id = p.id;
  e.name = p.name;
  // Omitted fields take these defaults even when the element already exists, so an update must
  // send every field it wants to keep; only the sound falls back to the stored value.
  e.category = p.category.value_or("BASIC");
  e.width = p.width.value_or(1);
  e.height = p.height.value_or(1);
  e.points = p.points.value_or("[[0,0]]");
  e.color_mode = p.color_mode.value_or("FUNCTIONAL");
  e.functional_index = p.functional_index;
  e.rgb = p.rgb;
  e.capability_type = p.capability_type;
  e.sound_resource_id = sound;
  e.sound_gain = gain;
  store::upsert_element(*library, e);
  store::upsert_element(*project, e);
  // Set only when none was found, so saving again does not replace an existing scope.
  if (!scope) store::set_element_scope(*library, e.id, lib::kUserScope);
  return Reply::null();
}

Reply set_element_sound(Args& args) {
  auto id = args.get<std::string>("id");
  auto resource_id = args.get<std::optional<std::string>>("resourceId");
  auto gain_arg = args.get<std::optional<float>>("gain");
  // Out-of-range gains are pulled in rather than refused: -1 becomes 0, 7 becomes 1, and a missing
  // gain becomes 1.
  const float gain = std::clamp(gain_arg.value_or(1.0f), 0.0f, 1.0f);

  auto library = lib::resource_library();
  auto project = lib::project_library();
  // An unset resource_id clears the binding. Built-in elements are accepted here, so no scope is
  // looked up.
  store::set_element_sound(*library, id, resource_id, gain);
  store::set_element_sound(*project, id, resource_id, gain);
  return Reply::null();
}

Reply delete_element(Args& args) {
  auto id = args.get<std::string>("id");
  auto library = lib::resource_library();
  auto project = lib::project_library();
  std::optional<std::string> scope;
  try {
    // If the scope cannot be read, it is unknown whether the element is built in, so the deletion
    // stops instead of going on.
    scope = store::element_scope(*library, id);
  } catch (const std::exception& e) {
    throw Error(fmt::format("读取元件来源失败: {}", error_text(e)));
  }
  if (lib::is_builtin_scope(scope)) throw Error(kBuiltinElementDelete);
  // Counted in the current project, where the instances live. Both refusals come before the first
  // delete, so a refused element remains in both databases.
  const std::int64_t used = store::element_usage_count(*project, id);
  if (used > 0) throw Error(fmt::format("该元件仍被 {} 个实例引用，请先删除这些实例", used));
  store::delete_element(*library, id);
  store::delete_element(*project, id);
  return Reply::null();
}

}  // namespace tavik::commands::handlers
