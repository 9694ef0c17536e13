#pragma once
// Objects of one level shown on other levels (links the master text cannot
// hold), kept through a compile that rebuilds or drops their levels.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavik::store {
class Pool;
struct Canvas;
struct Element;
struct ObjectLink;
}  // namespace tavik::store

namespace tavik::compile {

// Element id → the kind of object it makes: "STATIC", "ELIMINATE", "TRAP" or
// "SAFE" (a decoration by its capability, the others by their functional
// index, else their capability); elements of no such kind are left out.
std::map<std::string, std::string> element_kinds(const std::vector<store::Element>& elements);

// ---- Objects of one level shown on others ----

// The links of objects to the levels they are shown on besides their own,
// taken before a compile rebuilds levels. After it, keep makes each link of
// an object of a rebuilt or deleted level show the same object: the object
// of that level at the same cell and of the same kind (the link follows it
// to its new row), or the link goes and is named (`said`). A link shown on a
// level deleted here went with it (store::delete_canvas_within, named with
// the level: shown_objects). An object is followed by one link on a level
// at most: where the objects of that cell and kind already show there (by
// their own links, or followed by another), the link goes and is named.
class ObjectLinks {
public:
  // `levels`: the level rows as they stand before any level is written.
  ObjectLinks(store::Pool& db, const std::vector<store::Canvas>& levels);
  // Links shown on levels that are not there (an earlier version left them
  // when it deleted a level): they show nothing, but would show their
  // objects on a level that takes the id later. Removed, and named once per
  // such level, before any level is written.
  void drop_orphans(store::Pool& db, std::vector<std::string>& said);
  // `levels`: the level rows once every level is written or deleted.
  void keep(store::Pool& db, const std::set<std::string>& rebuilt, const std::vector<store::Canvas>& levels,
            std::vector<std::string>& said) const;

private:
  struct Link {
    std::string object, shown_on;
    std::string owner, element, kind;
    std::uint32_t x = 0, y = 0;
  };
  std::vector<Link> links_;
  std::vector<store::ObjectLink> orphans_;
};

// The objects of other levels that links removed with a level showed, as
// the compile names them: "关卡「甲」的 TRAP (1,1)、…" (the first few, then
// how many more); "" for none.
std::string shown_objects(store::Pool& db, const std::vector<store::ObjectLink>& links);

}  // namespace tavik::compile
