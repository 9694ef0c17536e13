/*
 * Linear scans that resume from a position held by the caller, so a plain while loop visits the
 * matches in list order.
 */
#include "engine/engine/project/resource_scans.hpp"

#include "engine/engine/store/types.hpp"

namespace tavik::resource {

const store::Resource* resources_named(const std::vector<store::Resource>& resources, std::string_view name,
                                       std::size_t& pos) {
  while (pos < resources.size()) {
    // pos moves on before the test, so the next call starts after a returned match.
    const auto& r = resources[pos++];
    if (r.name == name) return &r;
  }
  return nullptr;
}

const store::Resource* audio_names(const std::vector<store::Resource>& resources, std::size_t& pos) {
  while (pos < resources.size()) {
    const auto& r = resources[pos++];
    if (r.kind == "audio") return &r;
  }
  return nullptr;
}

}  // namespace tavik::resource
