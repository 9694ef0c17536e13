/*
 * Checks how short channel descriptions become explicit lists, first through expand_channels
 * alone, then through device_channels on project folders written to temporary directories. Two
 * bounds are told apart: a count above 4096 leaves out one device with a note, while passing the
 * budget the devices share fails the whole call. Error texts are matched too, so a change of their
 * wording breaks these tests.
 */
#include "editor/stage/channels.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::put;
using testing::TempDir;

TEST(StageChannels, DescriptionsExpand) {
  // Compared as dump() text, whose object members come in key order: capabilities, channel, name.
  // A null `capabilities` is kept, since the default stands in for an absent member; 2.0 parses as
  // a float, not an integer, and so gives no channels.
  struct Case {
    const char* description;
    const char* expected;
  } cases[] = {
      {R"({"count":3})",
       R"([{"capabilities":["edge"],"channel":"ch1","name":"1"},{"capabilities":["edge"],"channel":"ch2","name":"2"},{"capabilities":["edge"],"channel":"ch3","name":"3"}])"},
      {R"({"count":2,"prefix":"in","namePattern":"键{n}-{n}","capabilities":["edge","hold"]})",
       R"([{"capabilities":["edge","hold"],"channel":"in1","name":"键1-1"},{"capabilities":["edge","hold"],"channel":"in2","name":"键2-2"}])"},
      {R"({"count":1,"namePattern":"same","capabilities":null})", R"([{"capabilities":null,"channel":"ch1","name":"same"}])"},
      {R"({"count":0})", "[]"},
      {R"({"count":-1})", "[]"},
      {R"({"count":2.0})", "[]"},
      {R"({"count":"4"})", "[]"},
      {R"({})", "[]"},
      {R"([1,"x",{"channel":"a"}])", R"([1,"x",{"channel":"a"}])"},
      {"null", "[]"},
      {"\"ch\"", "[]"},
      {"5", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(expand_channels(json::parse(c.description)).dump(), c.expected);
  }
}

TEST(StageChannels, HugeCountIsRefusedBeforeBuilding) {
  // 4097 is the first count past the bound. 18446744073709551615 is the largest unsigned 64-bit
  // value: it must be compared before the cast to a signed count, which would make it -1 and yield
  // an empty list.
  for (const char* d : {R"({"count":4097})", R"({"count":18446744073709551615})", R"({"count":9223372036854775807})"}) {
    SCOPED_TRACE(d);
    try {
      expand_channels(json::parse(d));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(e.message().starts_with("通道数量过大：")) << e.message();
    }
  }
  EXPECT_EQ(expand_channels(json::parse(R"({"count":4096})")).size(), 4096u);
}

TEST(StageChannels, SmallProjectFilesCannotDeclareHugeLists) {
  auto caps = [](int n) {
    json a = json::array();
    for (int i = 0; i < n; ++i) a.push_back("c" + std::to_string(i));
    return a;
  };
  auto many_devices = [](int n, const json& device) {
    json d = json::array();
    for (int i = 0; i < n; ++i) {
      json x = device;
      x["id"] = "d" + std::to_string(i);
      d.push_back(x);
    }
    return json{{"devices", d}};
  };
  struct Case {
    const char* what;
    json project;
    bool refused;
  };
  // A channel with default members costs 384 + 100 + 2 + 8 + 6 = 500, so 4096 of them charge
  // 2,048,000 and the thirteenth of the 1000 devices passes the budget of 25,165,824. A built-in
  // device charges 32 × 500 + 32 × 502, plus at most 436 for its id and modules: 32,500, or
  // 16,250,000 for 500 devices, which fits.
  const Case cases[] = {
      {"4096 channels × 2000 capabilities",
       json{{"devices",
             {{{"id", "d"},
               {"inputs", {{"count", 4096}, {"capabilities", caps(2000)}}},
               {"outputs", {{"count", 4096}, {"capabilities", caps(2000)}}}}}}},
       true},
      {"1000 devices × 4096 channels", many_devices(1000, {{"inputs", {{"count", 4096}}}}), true},
      {"a 20 KB name pattern", json{{"devices", {{{"id", "d"}, {"inputs", {{"count", 4096}, {"namePattern", std::string(20000, 'n') + "{n}"}}}}}}}, true},
      {"500 devices of the built-in model", many_devices(500, {{"model", "velqo-io"}}), false},
      {"16 devices × 256 + 256 channels",
       many_devices(16, {{"inputs", {{"count", 256}, {"capabilities", {"edge", "hold"}}}}, {"outputs", {{"count", 256}}}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.project.dump();
    EXPECT_LT(text.size(), 64u * 1024);
    TempDir t;
    put(t / "project.json", text);
    try {
      const json r = device_channels(t.path().string());
      EXPECT_FALSE(c.refused);
      // What was built stays within the bound by the same count.
      EXPECT_LE(channel_value_cost(r), kMaxChannelCost);
    } catch (const Error& e) {
      EXPECT_TRUE(c.refused) << e.message();
      EXPECT_TRUE(e.message().starts_with("设备通道展开后过大：")) << e.message();
    }
  }
}

TEST(StageChannels, DevicesTakeProfilesAndTheBuiltInDefault) {
  TempDir top;
  // This file exists and would give one input, so the empty inputs of `bad` show that the ".."
  // path was refused, not that a file was lacking.
  put(top / "escape-profile.json", R"({"inputs":{"count":1}})");
  fs::path t = top / "p";
  put(t / "profiles/out-only.json", R"({"outputs":{"count":2,"prefix":"o"}})");
  put(t / "project.json", R"({"devices":[
    {"id":"pad","inputs":{"count":1},"modules":[1,2]},
    {"id":"io","model":"velqo-io"},
    {"id":"io2","model":"velqo-io","profile":"profiles/out-only.json"},
    {"id":"bad","profile":"../escape-profile.json"},
    {"id":"gone","profile":"profiles/none.json"},
    {"id":""},
    {"model":"velqo-io"},
    {"id":"pad","outputs":[{"channel":"x"}]}
  ]})");
  json r = device_channels(t.string());
  EXPECT_EQ(r.size(), 5u);
  // A later device with the same id replaces the earlier one.
  EXPECT_EQ(r["pad"].dump(), R"({"inputs":[],"modules":[],"outputs":[{"channel":"x"}]})");
  ASSERT_EQ(r["io"]["inputs"].size(), 32u);
  EXPECT_EQ(r["io"]["inputs"][31].dump(), R"({"capabilities":["edge"],"channel":"in32","name":"32"})");
  EXPECT_EQ(r["io"]["outputs"][0].dump(), R"({"capabilities":["onoff"],"channel":"out1","name":"1"})");
  EXPECT_EQ(r["io2"]["inputs"].size(), 0u);
  // The profile gave outputs, so the built-in 32 + 32 channels, which need both lists empty, are
  // not used.
  EXPECT_EQ(r["io2"]["outputs"].size(), 2u);
  EXPECT_EQ(r["bad"]["inputs"].size(), 0u);  // profile outside the project is not read
  EXPECT_EQ(r["gone"]["inputs"].size(), 0u);
}

TEST(StageChannels, ProjectFileProblems) {
  TempDir t;
  // A folder without project.json, like one whose file does not parse, gives an empty answer; a
  // folder that does not exist throws, as its lookup comes before the try block.
  EXPECT_EQ(device_channels(t.path().string()), json::object());
  put(t / "project.json", "{broken");
  EXPECT_EQ(device_channels(t.path().string()), json::object());
  // Too many channels, directly or through a profile: that device is left out
  // with a note, the others are answered.
  put(t / "big.json", R"({"outputs":{"count":4097}})");
  put(t / "project.json", R"({"devices":[{"id":"d","inputs":{"count":100000000}},{"id":"ok","inputs":{"count":1}},
                                          {"id":"p","profile":"big.json"}]})");
  json r = device_channels(t.path().string());
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r["ok"]["inputs"].size(), 1u);
  EXPECT_EQ(r[kNotesKey]["notes"], json::parse(R"(["设备 d 已略去：通道数量过大：100000000（最多 4096）",
                                                   "设备 p 已略去：通道数量过大：4097（最多 4096）"])"));
  EXPECT_EQ(r[kNotesKey]["inputs"], json::array());
  EXPECT_THROW(device_channels((t / "missing").string()), Error);
}

// A device whose inputs fit the budget but whose outputs' count is refused
// builds nothing: many of them, directly or through one profile, are all
// left out, and the few that fit are still answered.
TEST(StageChannels, RefusedDevicesBuildNothing) {
  // 118 zeros cost 48 + 118 × 48 = 5712, a channel 6112, and 4096 channels 25,034,752, just under
  // the budget. Were the inputs expanded before the outputs' count is checked, the second such
  // device would pass the budget and fail the whole call.
  const json heavy_inputs = {{"count", 4096}, {"capabilities", json(std::vector<int>(118, 0))}};
  const json refused = {{"inputs", heavy_inputs}, {"outputs", {{"count", 4097}}}};
  struct Case {
    const char* what;
    json device;
  };
  const Case cases[] = {
      {"own descriptions", refused},
      {"one profile", {{"profile", "p.json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    put(t / "p.json", refused.dump());
    json devices = json::array();
    for (int i = 0; i < 200; ++i) {
      json d = c.device;
      d["id"] = "d" + std::to_string(i);
      devices.push_back(d);
    }
    devices.push_back({{"id", "ok"}, {"inputs", {{"count", 4096}}}});
    put(t / "project.json", json{{"devices", devices}}.dump());
    const json r = device_channels(t.path().string());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r["ok"]["inputs"].size(), 4096u);
    ASSERT_EQ(r[kNotesKey]["notes"].size(), 200u);
    // Notes follow the order of the devices, so the last one names d199.
    EXPECT_EQ(r[kNotesKey]["notes"][199], "设备 d199 已略去：通道数量过大：4097（最多 4096）");
  }
}

}  // namespace
}  // namespace tavik::stage_project
