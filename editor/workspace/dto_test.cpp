/*
 * Pins the exact JSON texts that the writers produce and the errors that the element readers
 * raise. Two sample records feed the output table, and element_object turns the sample element
 * into the JSON that the reading tests alter key by key. Texts are compared whole, so a moved key,
 * a missing null or a different float format fails a case. No store or workspace is needed;
 * everything runs on values in memory.
 */
#include "editor/workspace/dto.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_read.hpp"
#include "common/json_write.hpp"

namespace tavik::lib {
namespace {

using Json = nlohmann::json;

// rgb and sound_resource_id are left unset so that nulls show up in the output. The gain 0.8 has
// no exact binary form, which makes the typed and the generic float texts differ.
store::Element sample_element() {
  store::Element e;
  e.id = "e";
  e.name = "N";
  e.category = "c";
  e.width = 2;
  e.height = 1;
  e.points = "[[0,0]]";
  e.color_mode = "FIXED";
  e.functional_index = 3;
  e.capability_type = "TRAP";
  e.sound_gain = 0.8f;
  return e;
}

// judge_window_frames is not set here, yet the expected texts show 6: that value comes from
// store::Device itself, not from device_from_args.
store::Device sample_device() {
  store::Device d;
  d.id = "d";
  d.name = "N";
  d.model = "M";
  d.channels_per_unit = 3;
  d.dmx_outputs = 4;
  d.dmx_inputs = 1;
  d.max_units_per_output = 128;
  d.tile_count = 49;
  d.port = 6000;
  d.protocol = "ARTNET";
  d.pixel_order = "GRB";
  d.kind = "hardware";
  d.tx_ip = "127.0.0.1";
  d.numbering_rule = "continuous";
  d.ports = "[]";
  return d;
}

// Collects the output and the expected text of every case in one table, so a new writer needs just
// one more row. Raw strings are split between keys for width alone; the pieces join without a
// space.
TEST(TransferRecords, ExactTexts) {
  store::Resource r;
  r.id = "res_1";
  r.hash = "ab";
  r.kind = "audio";
  r.name = "嘀.mp3";
  r.mime = "audio/mpeg";
  // Above 4294967296, so a size cut to 32 bits would show up as a different number.
  r.size = 5'000'000'000;  // above 4 GiB
  r.created_at = "2026-01-02 03:04:05";

  // Only part of the profile is filled in. The expected text therefore also pins the defaults of
  // store::PublishProfile, such as the layout "row-major", channel base 1 and port 6454.
  store::PublishProfile p;
  p.id = "pf";
  p.name = "N";
  p.canvas_id = "c";
  p.device_id = "d";
  p.universe_ranges = "0-1";

  MergeReportDto report{2, 1, {{"a", "a_2"}}, {"x"}};
  const std::string report_text = R"({"added":2,"skipped":1,"renamed":[["a","a_2"]],"conflicts":["x"]})";
  // This path counts as the default project; the table repeats it with one trailing space and
  // expects is_default to be false, so the match is exact.
  const ProjectInfoDto info = project_info("./editor.db", "默认工程", "interactive");
  const std::string info_text = R"({"path":"./editor.db","name":"默认工程","is_default":true,"kind":"interactive"})";

  // Covers both kinds of null in one record: a number that JSON cannot express, and an optional
  // number that is absent.
  auto nan_element = sample_element();
  nan_element.sound_gain = std::numeric_limits<float>::quiet_NaN();
  nan_element.functional_index.reset();

  const std::pair<std::string, std::string> cases[] = {
      {serialize_resource_dto(r),
       R"({"id":"res_1","hash":"ab","kind":"audio","name":"嘀.mp3","mime":"audio/mpeg","ext":null,)"
       R"("size":5000000000,"durationMs":null,"createdAt":"2026-01-02 03:04:05"})"},
      {serialize_profile_dto(p),
       R"({"id":"pf","name":"N","canvas_id":"c","device_id":"d","layout":"row-major","universe_ranges":"0-1",)"
       R"("channel_base":1,"step_channel_base":1,"tx_target_ip":"127.0.0.1","tx_port":6454,)"
       R"("rx_listen_ip":"0.0.0.0","rx_port":6454,"topology_mode":"star","numbering_rule":"continuous"})"},
      {serialize_project_info(info), info_text},
      {serialize_project_info(project_info("./editor.db ", "n", "show")),
       R"({"path":"./editor.db ","name":"n","is_default":false,"kind":"show"})"},
      {serialize_merge_report(report), report_text},
      {serialize_merge_report({}), R"({"added":0,"skipped":0,"renamed":[],"conflicts":[]})"},
      {serialize_library_import({report, Json::parse(R"({"b":[true],"a":1})")}),
       R"({"report":)" + report_text + R"(,"assets":{"a":1,"b":[true]}})"},
      {serialize_project_import({info, report, nullptr}),
       R"({"info":)" + info_text + R"(,"report":)" + report_text + R"(,"assets":null})"},
      {element_json_text(sample_element()),
       R"({"id":"e","name":"N","category":"c","width":2,"height":1,"points":"[[0,0]]","color_mode":"FIXED",)"
       R"("functional_index":3,"rgb":null,"capability_type":"TRAP","sound_resource_id":null,"sound_gain":0.8})"},
      {element_json_text(nan_element),
       R"({"id":"e","name":"N","category":"c","width":2,"height":1,"points":"[[0,0]]","color_mode":"FIXED",)"
       R"("functional_index":null,"rgb":null,"capability_type":"TRAP","sound_resource_id":null,"sound_gain":null})"},
      {json::dump(element_to_json(std::vector<store::Element>{sample_element()})),
       R"([{"capability_type":"TRAP","category":"c","color_mode":"FIXED","functional_index":3,"height":1,"id":"e",)"
       R"("name":"N","points":"[[0,0]]","rgb":null,"sound_gain":0.800000011920929,"sound_resource_id":null,"width":2}])"},
      {json::dump(element_to_json(nan_element)["sound_gain"]), "null"},
      {device_json_text(sample_device()),
       R"({"id":"d","name":"N","model":"M","channels_per_unit":3,"dmx_outputs":4,"dmx_inputs":1,)"
       R"("max_units_per_output":128,"tile_count":49,"port":6000,"judge_window_frames":6,"protocol":"ARTNET",)"
       R"("dmx":null,"pixel_order":"GRB","ip":null,"physical_spec":null,"kind":"hardware","tx_ip":"127.0.0.1",)"
       R"("rx_ip":null,"universe_base":0,"numbering_rule":"continuous","ports":"[]","boxes":null,"screens":null})"},
      {json::dump(device_to_json(sample_device())),
       R"({"boxes":null,"channels_per_unit":3,"dmx":null,"dmx_inputs":1,"dmx_outputs":4,"id":"d","ip":null,)"
       R"("judge_window_frames":6,"kind":"hardware","max_units_per_output":128,"model":"M","name":"N",)"
       R"("numbering_rule":"continuous","physical_spec":null,"pixel_order":"GRB","port":6000,"ports":"[]",)"
       R"("protocol":"ARTNET","rx_ip":null,"screens":null,"tile_count":49,"tx_ip":"127.0.0.1","universe_base":0})"},
      {json::dump(ref_issues_to_json({{"error", "missing-file", "找不到 a.png", "index.html"}})),
       R"([{"code":"missing-file","detail":"找不到 a.png","file":"index.html","level":"error"}])"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// An element object with every key, as a library file holds it.
Json element_object() { return element_to_json(sample_element()); }

// The positional list holds the values of sample_element in schema order, with null in the two
// unset places, so both forms must give the same element.
TEST(DeserializeElement, ObjectAndPositionalFormsReadAlike) {
  const Json object = element_object();
  const Json positional = Json::parse(R"(["e","N","c",2,1,"[[0,0]]","FIXED",3,null,"TRAP",null,0.8])");
  const auto a = deserialize_element(Json::array({object}));
  const auto b = deserialize_element(Json::array({positional}));
  ASSERT_EQ(a.size(), 1u);
  // Exact equality works even for the gain: the object holds the widened 0.800000011920929, the
  // list holds 0.8, and both narrow to the same 32-bit float.
  EXPECT_EQ(a[0], sample_element());
  EXPECT_EQ(b, a);

  // Optional keys may be left out or null; unknown keys are skipped.
  Json sparse = object;
  // Removing a key and setting it to null are two different inputs with one result, nullopt. The
  // added "scope" key shows that unknown keys do not stop the reading.
  sparse.erase("rgb");
  sparse.erase("functional_index");
  sparse["capability_type"] = nullptr;
  sparse["scope"] = "user";
  const auto c = deserialize_element(Json::array({sparse}));
  EXPECT_EQ(c[0].rgb, std::nullopt);
  EXPECT_EQ(c[0].functional_index, std::nullopt);
  EXPECT_EQ(c[0].capability_type, std::nullopt);

  // Key order in the file does not change the identity text.
  const auto from_text = deserialize_element_text(
      R"([{"sound_gain":0.8,"color_mode":"FIXED","points":"[[0,0]]","height":1,"width":2,"category":"c",)"
      R"("name":"N","id":"e","functional_index":3,"capability_type":"TRAP"}])");
  // The text names its keys in another order and leaves out the two null ones, yet the identity
  // texts match, because element_json_text writes from the record and not from the input.
  EXPECT_EQ(element_json_text(from_text[0]), element_json_text(a[0]));
  // An empty list is valid input and gives no elements; an object in its place is an error, as the
  // next test shows.
  EXPECT_TRUE(deserialize_element(Json::array()).empty());
}

TEST(DeserializeElement, ErrorTexts) {
  // Starts from a complete object on each call, so the keys named are the sole reason for the
  // error.
  auto without = [](std::initializer_list<const char*> keys) {
    Json o = element_object();
    for (auto k : keys) o.erase(k);
    return Json::array({o});
  };
  Json wide = element_object();
  // One above the largest u32, 4294967295. The reader must refuse it; cut to 32 bits it would
  // become a width of 0.
  wide["width"] = 4294967296LL;
  Json wrong = element_object();
  wrong["height"] = "1";
  // When several keys are missing, the error names the first in schema order: with name, id and
  // color_mode gone it is `id`. The lists of 11 and 13 values sit on either side of the required
  // twelve, and the last row has a valid first entry to show that a later fault still fails the
  // whole call.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "invalid type: map, expected a sequence"},
      {Json("elements"), "invalid type: string \"elements\", expected a sequence"},
      {without({"sound_gain"}), "missing field `sound_gain`"},
      {without({"name", "id", "color_mode"}), "missing field `id`"},
      {without({"points", "color_mode"}), "missing field `points`"},
      {Json::parse(R"([["e","N","c",2,1,"[[0,0]]","FIXED",3,null,"TRAP",null]])"),
       "invalid length 11, expected struct Element with 12 elements"},
      {Json::parse(R"([["e","N"]])"), "invalid length 2, expected struct Element with 12 elements"},
      {Json::parse(R"([["e","N","c",2,1,"[[0,0]]","FIXED",3,null,"TRAP",null,0.8,"x"]])"),
       "invalid length 13, expected fewer elements in array"},
      {Json::array({wide}), "invalid value: integer `4294967296`, expected u32"},
      {Json::array({wrong}), "invalid type: string \"1\", expected u32"},
      {Json::parse(R"([7])"), "invalid type: integer `7`, expected struct Element"},
      {Json::array({element_object(), "x"}), "invalid type: string \"x\", expected struct Element"},
  };
  for (const auto& [value, want] : cases) {
    try {
      deserialize_element(value);
      // ADD_FAILURE records the failure and lets the loop go on to the remaining rows, whereas
      // FAIL would leave the test.
      ADD_FAILURE() << "no error for " << value.dump();
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), want) << value.dump();
    }
  }

  // From text, a key given twice is refused, with the position.
  try {
    // The text also lacks most required keys, but the repeated `id` is met first, while the object
    // is still being read.
    deserialize_element_text(R"([{"id":"a","id":"b"}])");
    FAIL() << "no error";
  } catch (const json::ReadError& e) {
    // The message is compared without its position, and the position is checked for presence
    // alone, so its wording is not fixed by this test.
    EXPECT_EQ(e.bare(), "duplicate field `id`");
    EXPECT_TRUE(e.has_position());
  }
}

TEST(ElementPayload, RequiresIdAndNameAndSkipsOtherKeys) {
  // Has both "colorMode" and "color_mode": the first must win and the second be skipped like
  // "extra". The gain is given as the integer 1, which a float field accepts.
  auto p = element_payload_from_json(Json::parse(
      R"({"id":"e","name":"N","colorMode":"FIXED","functionalIndex":2,"soundGain":1,"color_mode":"x","extra":[1]})"));
  // Fields not set here stay nullopt, so the comparison also shows that the reader fills in no
  // defaults for width, height and the rest.
  ElementPayload want;
  want.id = "e";
  want.name = "N";
  want.color_mode = "FIXED";
  want.functional_index = 2;
  want.sound_gain = 1.0f;
  EXPECT_EQ(p, want);

  try {
    // With `id` present, the error has to name `name`, the other required key; the ten optional
    // ones are missing too and go unmentioned.
    element_payload_from_json(Json::parse(R"({"id":"e"})"));
    FAIL() << "no error";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "missing field `name`");
  }
}

}  // namespace
}  // namespace tavik::lib
