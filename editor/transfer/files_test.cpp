/*
 * Exercises the JSON helpers behind library and package transfer: dropping venue addresses from a
 * device, rewriting device ids in a stage text, and decoding a library document leniently. The
 * first two tests loop over tables of literal cases; the third calls the readers directly. Results
 * that are JSON text are parsed before comparison, so spacing and key order do not matter.
 */
#include "editor/transfer/files.hpp"

#include <gtest/gtest.h>

namespace tavik::lib {
namespace {

using Json = nlohmann::json;

TEST(TransferFiles, PackageDevicesLoseTheirVenueAddresses) {
  store::Device d;
  d.id = "d";
  d.ip = "192.168.1.10";
  d.tx_ip = "192.168.1.11";
  d.rx_ip = "192.168.1.12";
  d.ports = R"([{"port":1}])";
  d.screens = "[1]";
  struct Case {
    std::optional<std::string> boxes;
    Json expected;
  };
  const Case cases[] = {
      {R"([{"boxIp":"192.168.1.20","name":"A","port":6000},7,{"name":"B"}])",
       Json::parse(R"([{"name":"A","port":6000},7,{"name":"B"}])")},
      {"not json", nullptr},
      {R"({"boxIp":"1.2.3.4"})", Json::parse(R"({"boxIp":"1.2.3.4"})")},  // not a list: kept
      {std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    d.boxes = c.boxes;
    // The value is not const, so o[key] adds a null for a missing key: the null checks below
    // accept an absent key as well as an explicit null.
    Json o = venue_free_device_json(d);
    EXPECT_TRUE(o["ip"].is_null());
    EXPECT_TRUE(o["tx_ip"].is_null());
    EXPECT_TRUE(o["rx_ip"].is_null());
    EXPECT_TRUE(o["ports"].is_null());
    EXPECT_EQ(o["screens"], "[1]");
    if (c.expected.is_null()) {
      EXPECT_TRUE(o["boxes"].is_null()) << c.boxes.value_or("none");
    } else {
      EXPECT_EQ(Json::parse(o["boxes"].get<std::string>()), c.expected) << *c.boxes;
    }
  }
}

TEST(TransferFiles, StageDeviceIdsFollowTheRenamedDevices) {
  // With "a" listed twice the first pair wins: the expected id is a_copy1, not a_copy9.
  const std::vector<std::pair<std::string, std::string>> renamed = {{"a", "a_copy1"}, {"a", "a_copy9"}, {"b", "b_copy2"}};
  struct Case {
    const char* stage;
    // No value means there is nothing to rewrite, and import_project then keeps the stage it has
    // stored; broken JSON and a deviceIds that is no list end the same way.
    std::optional<Json> expected;
  };
  const Case cases[] = {
      {R"({"deviceIds":["a","c",3,"b"],"grid":{"w":7}})", Json::parse(R"({"deviceIds":["a_copy1","c",3,"b_copy2"],"grid":{"w":7}})")},
      {R"({"deviceIds":["c"]})", std::nullopt},
      {R"({"deviceIds":"a"})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {"{broken", std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = remap_device_ids(c.stage, renamed);
    ASSERT_EQ(out.has_value(), c.expected.has_value()) << c.stage;
    if (out) {
      EXPECT_EQ(Json::parse(*out), *c.expected);
    }
  }
  EXPECT_FALSE(remap_device_ids(R"({"deviceIds":["a"]})", {}));
}

TEST(TransferFiles, LibraryDocumentListsThatDoNotDecodeCountAsEmpty) {
  Json doc = Json::parse(R"({"elements":[{"id":"e"}],"devices":[],"assets":{"k":1}})");
  auto read = read_library_document(doc);
  EXPECT_TRUE(read.elements.empty());  // the element lacks required fields
  EXPECT_TRUE(read.devices.empty());
  EXPECT_EQ(read.assets, Json::parse(R"({"k":1})"));
  EXPECT_EQ(read_library_document(Json::array()).assets, Json::array());
  EXPECT_EQ(assets_value("[1,"), Json::array());
  EXPECT_EQ(assets_value(R"({"a":[1]})"), Json::parse(R"({"a":[1]})"));

  EXPECT_EQ(library_schema_version(Json::parse(R"({"schemaVersion":2})")), 2u);
  // A negative or textual version yields no version rather than an error, so the too-new check in
  // import_library does not refuse it.
  EXPECT_FALSE(library_schema_version(Json::parse(R"({"schemaVersion":-2})")));
  EXPECT_FALSE(library_schema_version(Json::parse(R"({"schemaVersion":"9"})")));
  EXPECT_FALSE(library_schema_version(Json::parse(R"({})")));
}

}  // namespace
}  // namespace tavik::lib
