#pragma once
// Test helpers for the export.
#include <nlohmann/json.hpp>

#include <vector>

namespace tavik::export_::testing {

// Every value of a document, the document itself first, depth first.
inline void all_nodes(nlohmann::json& j, std::vector<nlohmann::json*>& out) {
  out.push_back(&j);
  if (j.is_object())
    for (auto& [k, v] : j.items()) all_nodes(v, out);
  if (j.is_array())
    for (auto& v : j) all_nodes(v, out);
}

}  // namespace tavik::export_::testing
