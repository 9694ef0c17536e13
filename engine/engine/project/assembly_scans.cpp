/*
 * Finds a port's box by a linear scan; the result points into `boxes` and is valid only while that
 * vector is.
 */
#include "engine/engine/project/assembly_scans.hpp"

#include "engine/engine/project/assembly.hpp"

namespace tavik::assembly {

const AssemblyBox* box_of_port(const std::vector<AssemblyBox>& boxes, const AssemblyPort& port) {
  for (const auto& b : boxes)
    if (b.index == port.box_index) return &b;
  return nullptr;
}

}  // namespace tavik::assembly
