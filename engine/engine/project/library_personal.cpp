// The personal library: reconciling it with the built-ins and mirroring it
// into project databases.
#include <algorithm>
#include <set>
#include <string>

#include "engine/engine/project/library.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::library {

namespace {

// Reconciles a library database with the built-in templates and mirrors a library into a project.
// Seeding matches elements by capability and devices by id, then runs a wiring migration while the
// stored user version is below 7. The version is raised last, so an error part-way leaves the
// migration to run again on the next call. Mirroring goes one way, from library to project, and
// writes rows without their scopes, so the project keeps its own.
constexpr const char* kRetired[] = {"dev_builtin_4out", "dev_builtin_8out"};

// Each template tries three steps in order: rename a built-in row of the same capability, adopt a
// row of another scope, or insert itself.
std::uint64_t seed_elements(store::Pool& lib) {
  std::uint64_t n = 0;
  const auto listed = store::list_elements_with_scope(lib);
  for (const auto& tpl : builtin_elements()) {
    auto same_cap = [&](const std::pair<Element, std::string>& row, bool builtin) {
      return (row.second == "builtin") == builtin && row.first.capability_type == tpl.capability_type;
    };
    auto it = std::find_if(listed.begin(), listed.end(), [&](auto& r) { return same_cap(r, true); });
    if (it != listed.end()) {
      // Only the name is brought back; index, colour and sound settings of the row stay. Skipping
      // equal names keeps a repeated run at 0 changes.
      if (it->first.name != tpl.name) {
        store::rename_element(lib, it->first.id, tpl.name);
        ++n;
      }
      continue;
    }
    it = std::find_if(listed.begin(), listed.end(), [&](auto& r) { return same_cap(r, false); });
    if (it != listed.end()) {
      store::set_element_scope(lib, it->first.id, "builtin");
      ++n;
      continue;
    }
    store::upsert_element(lib, tpl);
    store::set_element_scope(lib, tpl.id, "builtin");
    ++n;
  }
  return n;
}

std::uint64_t seed_devices(store::Pool& lib) {
  std::uint64_t n = 0;
  const auto listed = store::list_devices_with_scope(lib);
  for (const auto& tpl : builtin_devices()) {
    // Both id and scope must match, so a row that has a template's id under another scope is
    // overwritten by the template.
    bool present = std::any_of(listed.begin(), listed.end(),
                               [&](auto& r) { return r.first.id == tpl.id && r.second == "builtin"; });
    if (present) continue;
    store::upsert_device(lib, tpl);
    store::set_device_scope(lib, tpl.id, "builtin");
    ++n;
  }
  return n;
}

// An absent text, or one that is not JSON, is left as it was.
void shift_text(std::optional<std::string>& text, std::int64_t delta) {
  if (!text) return;
  if (auto s = shift_universes(*text, delta)) text = std::move(*s);
}

std::uint64_t migrate_wiring(store::Pool& lib) {
  std::uint64_t n = 0;
  const auto profiles = store::list_profiles(lib);
  const auto templates = builtin_devices();
  const auto listed = store::list_devices_with_scope(lib);
  for (const auto& row : listed) {
    const Device& stored = row.first;
    if (row.second != "builtin") continue;
    auto tpl = std::find_if(templates.begin(), templates.end(), [&](auto& t) { return t.id == stored.id; });
    // A built-in row without a template goes only if its id is in kRetired and no profile names
    // it.
    if (tpl == templates.end()) {
      bool named = std::any_of(profiles.begin(), profiles.end(), [&](auto& p) { return p.device_id == stored.id; });
      bool retired = std::any_of(std::begin(kRetired), std::end(kRetired), [&](auto* r) { return stored.id == r; });
      if (!named && retired) {
        store::delete_device(lib, stored.id);
        ++n;
      }
      continue;
    }
    Device d = stored;
    bool changed = false;
    // Unchanged addresses mean the wiring follows the template; name and the other fields stay.
    if (d.tx_ip == tpl->tx_ip && d.rx_ip == tpl->rx_ip) {
      if (d.ports != tpl->ports || d.boxes != tpl->boxes || d.universe_base != tpl->universe_base ||
          d.model != tpl->model || d.tile_count != tpl->tile_count ||
          d.max_units_per_output != tpl->max_units_per_output) {
        d.ports = tpl->ports;
        d.boxes = tpl->boxes;
        d.universe_base = tpl->universe_base;
        d.model = tpl->model;
        d.tile_count = tpl->tile_count;
        d.max_units_per_output = tpl->max_units_per_output;
        changed = true;
      }
    } else {
      // With an edited address the wiring itself is kept: only model and tile count are refreshed
      // and universes moved.
      if (d.model != tpl->model || d.tile_count != tpl->tile_count) {
        d.model = tpl->model;
        d.tile_count = tpl->tile_count;
        changed = true;
      }
      if (d.universe_base != tpl->universe_base) {
        // Widened to signed first, so template base 0 minus stored base 2 gives -2 instead of
        // wrapping.
        std::int64_t delta = static_cast<std::int64_t>(tpl->universe_base) - static_cast<std::int64_t>(d.universe_base);
        shift_text(d.ports, delta);
        shift_text(d.boxes, delta);
        d.universe_base = tpl->universe_base;
        changed = true;
      }
    }
    if (d.boxes) {
      // Runs after either branch. The base becomes 0 once subtracted from the ports, so a later
      // pass does not subtract it twice.
      if (auto norm = normalize_boxes(*d.boxes); norm && *norm != *d.boxes) {
        d.boxes = std::move(*norm);
        changed = true;
      }
    }
    if (changed) {
      store::upsert_device(lib, d);
      store::set_device_scope(lib, d.id, "builtin");
      ++n;
    }
  }
  return n;
}

}  // namespace

std::uint64_t seed_builtins(store::Pool& lib) {
  std::uint64_t count = seed_elements(lib);
  count += seed_devices(lib);
  // Elements and missing devices are reconciled on each call; only the migration is tied to the
  // version.
  if (store::user_version(lib) >= 7) return count;
  count += migrate_wiring(lib);
  store::set_user_version(lib, 7);
  return count;
}

std::uint64_t sync_elements(store::Pool& source, store::Pool& target) {
  std::uint64_t count = 0;
  const auto src = store::list_elements_with_scope(source);
  const auto dst = store::list_elements_with_scope(target);
  std::set<std::string> sounds;
  // Read anew on each call, so a sound added to the project later gets its id back at the next
  // sync.
  for (const auto& r : store::list_resources(target)) sounds.insert(r.id);
  for (const auto& [el, scope] : src) {
    // A sound the project does not hold would leave the element naming a
    // resource that is not there; the element is mirrored without it.
    if (el.sound_resource_id && !sounds.count(*el.sound_resource_id)) {
      Element copy = el;
      copy.sound_resource_id.reset();
      store::upsert_element(target, copy);
    } else {
      store::upsert_element(target, el);
    }
    ++count;
  }
  for (const auto& row : dst) {
    const Element& el = row.first;
    // "group" elements belong to this project alone; the library never has them.
    if (row.second == "group") continue;
    bool kept = std::any_of(src.begin(), src.end(), [&](auto& s) { return s.first.id == el.id; });
    if (kept) continue;
    // An element still placed in the project survives although the library lacks it. Removals are
    // not counted.
    if (store::element_usage_count(target, el.id) == 0) store::delete_element(target, el.id);
  }
  // Devices are only written; one the library lacks stays in the project.
  for (const auto& [dev, scope] : store::list_devices_with_scope(source)) {
    store::upsert_device(target, dev);
    ++count;
  }
  return count;
}

}  // namespace tavik::library
