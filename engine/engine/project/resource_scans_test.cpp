/*
 * Checks that the scans compare case-sensitively, resume after each match and end with null.
 */
#include "engine/engine/project/resource_scans.hpp"

#include "engine/engine/store/types.hpp"

#include <gtest/gtest.h>

namespace tavik::resource {
namespace {

TEST(ResourceScans, NamesAndAudio) {
  std::vector<store::Resource> rs(4);
  rs[0].id = "res_1", rs[0].name = "bgm", rs[0].kind = "audio";
  rs[1].id = "res_2", rs[1].name = "BGM", rs[1].kind = "audio";
  rs[2].id = "res_3", rs[2].name = "bgm", rs[2].kind = "image";
  // The capital A keeps this entry out of the audio scan, just as "BGM" above is missed by the
  // name scan.
  rs[3].id = "res_4", rs[3].name = "x", rs[3].kind = "Audio";
  std::size_t pos = 0;
  std::vector<std::string> ids;
  while (auto* r = resources_named(rs, "bgm", pos)) ids.push_back(r->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"res_1", "res_3"}));
  // The finished scan left pos at 4, the end of the list.
  pos = 0;
  std::vector<std::string> names;
  while (auto* r = audio_names(rs, pos)) names.push_back(r->name);
  EXPECT_EQ(names, (std::vector<std::string>{"bgm", "BGM"}));
}

}  // namespace
}  // namespace tavik::resource
