#pragma once
// Finds over a venue's wiring.
#include <vector>

namespace tavik::assembly {

struct AssemblyBox;
struct AssemblyPort;

// The first box whose number equals the port's box number, or null.
const AssemblyBox* box_of_port(const std::vector<AssemblyBox>& boxes, const AssemblyPort& port);

}  // namespace tavik::assembly
