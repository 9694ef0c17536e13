/*
 * Checks that a port lookup takes the first of two boxes sharing a number, and gives null for an
 * unmatched one.
 */
#include "engine/engine/project/assembly_scans.hpp"

#include "engine/engine/project/assembly.hpp"

#include <gtest/gtest.h>

namespace tavik::assembly {
namespace {

TEST(AssemblyScans, BoxOfPort) {
  std::vector<AssemblyBox> boxes(3);
  boxes[0].name = "a", boxes[0].index = 1;
  boxes[1].name = "b", boxes[1].index = 2;
  // Repeats the number of "b" on purpose, so a lookup returning the last match would fail.
  boxes[2].name = "c", boxes[2].index = 2;
  AssemblyPort p;
  p.box_index = 2;
  EXPECT_EQ(box_of_port(boxes, p)->name, "b");
  p.box_index = 3;
  EXPECT_EQ(box_of_port(boxes, p), nullptr);
}

}  // namespace
}  // namespace tavik::assembly
