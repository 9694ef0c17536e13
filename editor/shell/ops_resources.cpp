// The handles the front end holds (images, menu items, tray icons), and their
// release one by one or all at once.
#include "editor/shell/ops_internal.hpp"

#include <string>
#include <variant>

namespace tavik::shell::ops_detail {

namespace {

// Handles the front end may hold at once (images, menu items, tray icons).
constexpr std::size_t kResourcesMax = 10000;

}  // namespace

std::map<std::uint32_t, Resource> g_res;
std::uint32_t g_next_rid = 1;

void need_room() {
  if (g_res.size() >= kResourcesMax)
    throw Error("前端保留的资源太多（最多 " + std::to_string(kResourcesMax) + " 个），请先释放不用的");
}

std::uint32_t keep(Resource r) {
  need_room();
  std::uint32_t rid = g_next_rid++;
  g_res.emplace(rid, std::move(r));
  return rid;
}

void resources_op(Ctx& c, std::string_view name) {
  if (name != "close") return;
  const auto rid = c.a.rid();
  auto it = g_res.find(rid);
  if (it != g_res.end()) {
    if (auto* t = std::get_if<Tray>(&it->second)) drop_tray(*t);
    g_res.erase(it);
    refresh_menus();
  }
  c.ok(nullptr);
}

}  // namespace tavik::shell::ops_detail

namespace tavik::shell {

void release_all_resources() {
  using namespace ops_detail;
  for (auto& [rid, r] : g_res)
    if (auto* t = std::get_if<Tray>(&r)) drop_tray(*t);
  g_res.clear();
  forget_window_menus();
  // The icon files and their folders go too.
  remove_tray_files();
}

}  // namespace tavik::shell
