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
struct Element;
}  // namespace tavik::store

namespace tavik::compile {

// Element id → the kind of object it makes: "STATIC", "ELIMINATE", "TRAP" or
// "SAFE" (a decoration by its capability, the others by their functional
// index, else their capability); elements of no such kind are left out.
std::map<std::string, std::string> element_kinds(const std::vector<store::Element>& elements);

// ---- Objects of one level shown on others ----

// The links of objects to the levels they are shown on besides their own,
// taken before a compile rebuilds levels. After it, keep_object_links makes
// each link of an object of a rebuilt or deleted level show the same object:
// the object of that level at the same cell and of the same kind (the link
// follows it to its new row), or the link goes and is named (`said`).
class ObjectLinks {
public:
  explicit ObjectLinks(store::Pool& db);
  void keep(store::Pool& db, const std::set<std::string>& rebuilt, std::vector<std::string>& said) const;

private:
  struct Link {
    std::string object, shown_on;
    std::string owner, element, kind;
    std::uint32_t x = 0, y = 0;
  };
  std::vector<Link> links_;
};

}  // namespace tavik::compile
