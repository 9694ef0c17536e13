/*
 * Carries the links that show one level's objects on another level across a compile that rewrites
 * levels. The constructor reads the stored links before anything is written, sets aside those
 * whose level has no row, and copies the owner, cell and kind of the object behind each other one.
 * drop_orphans clears the set-aside links; keep runs once the levels are written and compares the
 * copies with the objects then stored, so a link is left alone, moved to a matching object, or
 * removed with a message.
 */
#include "engine/engine/compile/links.hpp"

#include "engine/engine/store/store.hpp"
#include "engine/engine/store/types.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavik::compile {

// The order of the tests decides: an element with capability STATIC and functional index 1 is
// "STATIC", not "TRAP". An index above 2 falls through to the capability.
std::map<std::string, std::string> element_kinds(const std::vector<store::Element>& elements) {
  std::map<std::string, std::string> out;
  for (const auto& e : elements) {
    if (e.capability_type && *e.capability_type == "STATIC") {
      out[e.id] = "STATIC";
    } else if (e.functional_index && *e.functional_index <= 2) {
      static const char* names[] = {"ELIMINATE", "TRAP", "SAFE"};
      out[e.id] = names[*e.functional_index];
    } else if (e.capability_type &&
               (*e.capability_type == "ELIMINATE" || *e.capability_type == "TRAP" || *e.capability_type == "SAFE")) {
      // No functional index: the capability names the kind.
      out[e.id] = *e.capability_type;
    }
  }
  return out;
}

// ---- Objects of one level shown on others ----

ObjectLinks::ObjectLinks(store::Pool& db, const std::vector<store::Canvas>& levels) {
  const auto kinds = element_kinds(store::list_elements(db));
  std::set<std::string> ids;
  for (const auto& c : levels) ids.insert(c.id);
  for (auto& l : store::list_object_links(db)) {
    // Tested before the object, so a link with neither a level nor an object is still an orphan
    // and gets removed.
    if (!ids.count(l.canvas_id)) {
      orphans_.push_back(std::move(l));
      continue;
    }
    if (!l.object) continue;  // a link to no object shows nothing
    // Copied by value, because the object's row may be gone or changed by the time keep compares
    // against it.
    Link link{l.object_id, l.canvas_id, l.object->canvas_id, l.object->element_id, "", l.object->pos_x,
              l.object->pos_y};
    // An element of no known kind leaves `kind` empty, and keep then matches by element id
    // instead.
    if (const auto k = kinds.find(link.element); k != kinds.end()) link.kind = k->second;
    links_.push_back(std::move(link));
  }
}

void ObjectLinks::drop_orphans(store::Pool& db, std::vector<std::string>& said) {
  if (orphans_.empty()) return;
  std::map<std::string, std::vector<store::ObjectLink>> by_level;
  for (auto& l : orphans_) {
    // The row is removed while `l` still holds its ids; the next line moves `l` away.
    store::remove_object_link(db, l.object_id, l.canvas_id);
    by_level[l.canvas_id].push_back(std::move(l));
  }
  orphans_.clear();
  for (const auto& [level, links] : by_level) {
    // Empty when none of the level's links has an object; the message then leaves out its
    // bracketed part.
    const std::string shown = shown_objects(db, links);
    said.push_back(fmt::format("库里没有关卡（{}），却还留着让对象显示在它上面的共用{}：它们什么也不显示，编译去掉了它们"
                               "（以后用这个 id 的关卡不会显示它们）",
                               level, shown.empty() ? "" : "（显示的是" + shown + "）"));
  }
}

void ObjectLinks::keep(store::Pool& db, const std::set<std::string>& rebuilt, const std::vector<store::Canvas>& levels,
                       std::vector<std::string>& said) const {
  if (links_.empty()) return;
  const auto kinds = element_kinds(store::list_elements(db));
  // With both kinds known, a TRAP made by another element id still matches; otherwise the element
  // ids must be equal.
  auto same = [&](const Link& l, const store::Instance& i) {
    if (i.canvas_id != l.owner || i.pos_x != l.x || i.pos_y != l.y) return false;
    const auto k = kinds.find(i.element_id);
    return !l.kind.empty() && k != kinds.end() ? k->second == l.kind : i.element_id == l.element;
  };
  std::map<std::string, std::vector<store::Instance>> objects;  // rebuilt level → its own objects now
  std::map<std::string, std::string> names;                    // level id → name
  for (const auto& c : levels) names.emplace(c.id, c.name);
  // The links whose object is not there as it was (by its id): each follows
  // an object of the same cell and kind, or goes.
  std::vector<const Link*> moving;
  for (const auto& l : links_) {
    // Shown on a level deleted here: the link went with it.
    if (!names.count(l.shown_on)) continue;
    // A deleted owner gets past this only if the caller lists it in `rebuilt` as well.
    if (!rebuilt.count(l.owner)) continue;
    // Each owner's objects are read once. A deleted owner keeps an empty list, so its links find
    // nothing to follow.
    auto [own, fresh] = objects.try_emplace(l.owner);
    if (fresh && names.count(l.owner)) {
      own->second = store::list_instances(db, l.owner);
      std::erase_if(own->second, [&](const store::Instance& i) { return i.canvas_id != l.owner; });
    }
    // The id alone is not enough: the same id may now stand on another cell or be of another kind.
    const bool kept = std::any_of(own->second.begin(), own->second.end(), [&](const store::Instance& i) {
      return i.id == l.object && same(l, i);
    });
    if (!kept) moving.push_back(&l);
  }
  if (moving.empty()) return;
  // What each level shows once the moving links are lifted: an object that
  // shows on a level (by its own link, or followed here) takes no second one.
  std::set<std::pair<std::string, std::string>> shown;  // (object, level shown on)
  for (const auto& r : store::list_object_links(db)) shown.emplace(r.object_id, r.canvas_id);
  // All moving links are lifted before any is placed. If TRAPs a and b swapped cells, a's link
  // must go to b, which would still count as shown while b's old link stood.
  for (const Link* l : moving) {
    shown.erase({l->object, l->shown_on});
    store::remove_object_link(db, l->object, l->shown_on);
  }
  for (const Link* l : moving) {
    const auto& own = objects.at(l->owner);
    bool taken = false;  // objects of that cell and kind, each shown there already
    const auto follow = std::find_if(own.begin(), own.end(), [&](const store::Instance& i) {
      if (!same(*l, i)) return false;
      if (!shown.count({i.id, l->shown_on})) return true;
      taken = true;
      return false;
    });
    if (follow != own.end()) {
      // Recorded in `shown` at once, so the next moving link cannot take the same object.
      store::add_object_link(db, follow->id, l->shown_on);
      shown.emplace(follow->id, l->shown_on);
      continue;
    }
    if (l->shown_on == l->owner) continue;
    const auto owner = names.find(l->owner);
    const std::string kind = l->kind.empty() ? l->element : l->kind;
    // Cannot throw: the first loop skipped links whose level is not in `names`.
    const std::string& on = names.at(l->shown_on);
    // Tested first, since the other two messages read owner->second.
    if (owner == names.end())
      said.push_back(fmt::format("关卡「{}」上显示的另一关的对象（{} ({},{})）随那一关删掉了：编译去掉了这个共用", on,
                                 kind, l->x, l->y));
    else if (taken)
      said.push_back(fmt::format("关卡「{}」上显示的关卡「{}」的对象（{} ({},{})）在「{}」按正本重建后换了 id，"
                                 "那一格同类的对象都已经显示在「{}」上：编译去掉了这个共用",
                                 on, owner->second, kind, l->x, l->y, owner->second, on));
    else
      said.push_back(fmt::format("关卡「{}」上显示的关卡「{}」的对象（{} ({},{})）在「{}」按正本重建后没有了："
                                 "编译去掉了这个共用",
                                 on, owner->second, kind, l->x, l->y, owner->second));
  }
}

// Names the first five objects and counts the rest: seven links with objects give five names and
// "另有 2 个". Links without an object enter neither number.
std::string shown_objects(store::Pool& db, const std::vector<store::ObjectLink>& links) {
  constexpr std::size_t kNamed = 5;
  std::string out;
  std::size_t named = 0, more = 0;
  std::map<std::string, std::string> kinds, names;
  for (const auto& l : links) {
    if (!l.object) continue;  // a link to no object showed nothing
    if (named == kNamed) {
      ++more;
      continue;
    }
    // Loaded at the first object to be named, so a list without objects costs no query.
    if (named == 0) {
      kinds = element_kinds(store::list_elements(db));
      for (const auto& c : store::list_canvases(db)) names.emplace(c.id, c.name);
    }
    const store::Instance& o = *l.object;
    const auto kind = kinds.find(o.element_id);
    const auto owner = names.find(o.canvas_id);
    out += fmt::format("{}关卡「{}」的 {} ({},{})", named == 0 ? "" : "、",
                       owner == names.end() ? o.canvas_id : owner->second,
                       kind == kinds.end() ? o.element_id : kind->second, o.pos_x, o.pos_y);
    ++named;
  }
  if (more > 0) out += fmt::format(" 等，另有 {} 个", more);
  return out;
}

}  // namespace tavik::compile
