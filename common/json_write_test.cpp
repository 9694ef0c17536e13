/*
 * Pins the exact text of the JSON writers: number forms at their switch points, string escapes,
 * key order, indentation, the nesting limit and the commas of Writer. Layout checks compare
 * against literal strings, so a changed space or digit shows up directly; others read the text
 * back with std::stof, std::stod or tj::read. The nesting test runs its writers through one table.
 */
#include "common/json_write.hpp"

#include "common/error.hpp"
#include "common/json_generic.hpp"
#include "common/json_read.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <limits>

namespace tj = tavik::json;

namespace {

TEST(JsonWrite, FloatTexts) {
  struct F32 {
    float v;
    const char* text;
  };
  // The rows straddle the switch to exponent form: 0.0001f stays plain and 1e-5f does not.
  // 16777216 has eight digits and kk = 8, so plain returns no point and ".0" is added.
  const F32 f32[] = {{1.0f, "1.0"},     {0.5f, "0.5"},         {0.1f, "0.1"},
                     {-2.0f, "-2.0"},   {1e-5f, "1e-5"},       {0.0001f, "0.0001"},
                     {0.0f, "0.0"},     {16777216.0f, "16777216.0"}, {1e16f, "1e16"},
                     {3.4028235e38f, "3.4028235e38"}, {1.2345e-7f, "1.2345e-7"}};
  for (const auto& c : f32) EXPECT_EQ(tj::format_f32(c.v), c.text) << c.text;
  EXPECT_EQ(tj::format_f64(0.1), "0.1");
  EXPECT_EQ(tj::format_f64(0.3), "0.3");
  EXPECT_EQ(tj::format_f64(1e15), "1000000000000000.0");
  EXPECT_EQ(tj::format_f64(1e16), "1e16");
  EXPECT_EQ(tj::format_f64(123.456), "123.456");
  // The smallest positive double; one digit is enough to identify it.
  EXPECT_EQ(tj::format_f64(5e-324), "5e-324");
  EXPECT_EQ(tj::format_f64(std::nan("")), "NaN");
  EXPECT_EQ(tj::format_f64_display(2.0), "2");
  EXPECT_EQ(tj::format_f64_display(0.5), "0.5");
  EXPECT_EQ(tj::format_f64_display(1e20), "100000000000000000000");
  EXPECT_EQ(tj::format_f64_display(1e-7), "0.0000001");
  // Every shortest text reads back as the same value.
  for (float v : {0.1f, 1.1f, 3.14159f, 1e-30f, 123456.78f}) {
    EXPECT_EQ(std::stof(tj::format_f32(v)), v);
  }
  // 1.0 / 3 needs 16 digits and the last entry is the largest finite double, so a lost digit would
  // read back as a different value.
  for (double v : {0.1, 1.0 / 3, 2.5e-300, 1.7976931348623157e308}) {
    EXPECT_EQ(std::stod(tj::format_f64(v)), v);
  }
}

TEST(JsonWrite, JsonNumberTexts) {
  struct D {
    double v;
    const char* text;
  };
  // Neighbours on both sides of each bound: 1e15 against 1e16, and 0.00001 against 1e-6. Negative
  // zero keeps its sign, and infinity becomes null because JSON has no number for it.
  const D cases[] = {{2.0, "2.0"},       {0.1, "0.1"},           {1e16, "1e16"},
                     {1e15, "1000000000000000.0"}, {1.5e-7, "1.5e-7"}, {0.00001, "0.00001"},
                     {1e-6, "1e-6"},     {-0.0, "-0.0"},         {1.2345678901234568e17, "1.2345678901234568e17"},
                     {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(tj::number_f64(c.v), c.text) << c.text;
  EXPECT_EQ(tj::number_f32(1.0f), "1.0");
  EXPECT_EQ(tj::number_f32(0.1f), "0.1");
  // Float leaves the plain form after 1e12, three powers of ten sooner than double.
  EXPECT_EQ(tj::number_f32(1e13f), "1e13");
  EXPECT_EQ(tj::number_f32(1e12f), "1000000000000.0");
  EXPECT_EQ(tj::number_f32(std::nanf("")), "null");
}

TEST(JsonWrite, GenericCompactAndPretty) {
  nlohmann::json v = nlohmann::json::parse(R"({"b": 1, "a": [1, 2.5, "é\n\"\u001f/"], "B": {}, "c": []})");
  EXPECT_EQ(tj::dump(v), "{\"B\":{},\"a\":[1,2.5,\"é\\n\\\"\\u001f/\"],\"b\":1,\"c\":[]}");
  EXPECT_EQ(tj::dump_pretty(v),
            "{\n  \"B\": {},\n  \"a\": [\n    1,\n    2.5,\n    \"é\\n\\\"\\u001f/\"\n  ],\n"
            "  \"b\": 1,\n  \"c\": []\n}");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = -3;
  o["m"] = 2.0;
  EXPECT_EQ(tj::dump(o), R"({"z":1,"a":-3,"m":2.0})");
  // Written text reads back to the same value.
  EXPECT_EQ(tj::read<nlohmann::json>(tj::dump(v)), v);
}

TEST(JsonWrite, GenericWritersRefuseValuesNestedBeyondTheirBound) {
  // n arrays (or objects) around a number.
  auto nested = [](int n, bool objects) {
    // Built from the inside out: each pass wraps v in one more container, so n passes give n
    // levels.
    nlohmann::json v = 1;
    for (int i = 0; i < n; ++i) {
      nlohmann::json outer = objects ? nlohmann::json::object() : nlohmann::json::array();
      if (objects) outer["k"] = std::move(v);
      else outer.push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  using Write = std::function<std::string(const nlohmann::json&)>;
  const std::pair<const char*, Write> writers[] = {
      {"dump", [](const nlohmann::json& v) { return tj::dump(v); }},
      {"dump_pretty", [](const nlohmann::json& v) { return tj::dump_pretty(v); }},
      {"master_json", [](const nlohmann::json& v) { return tj::master_json(v); }},
      {"ordered", [](const nlohmann::json& v) { return tj::dump(nlohmann::ordered_json(v)); }},
      {"Writer", [](const nlohmann::json& v) {
         // Inside one open array: one level less for the value.
         tj::Writer w;
         w.begin_array();
         // The outermost container is swapped for the writer's own array, so the total depth stays
         // n and the same limit fits this row too.
         w.value(v.is_array() ? v[0] : v["k"]);
         w.end_array();
         return w.take();
       }},
  };
  for (const auto& [name, write] : writers) {
    for (const bool objects : {false, true}) {
      SCOPED_TRACE(std::string(name) + (objects ? " objects" : " arrays"));
      // A value exactly at the limit must come out whole; one level more must throw.
      const std::string text = write(nested(tj::kMaxWriteDepth, objects));
      EXPECT_EQ(tj::nesting_depth(text), static_cast<std::size_t>(tj::kMaxWriteDepth));
      // Catching by hand lets the message be compared, and ADD_FAILURE reports a writer that
      // returns normally.
      try {
        write(nested(tj::kMaxWriteDepth + 1, objects));
        ADD_FAILURE() << "written";
      } catch (const tavik::Error& e) {
        EXPECT_EQ(e.message(), tj::kTooDeepToWrite);
      }
    }
  }
}

TEST(JsonWrite, MasterLayout) {
  nlohmann::json level = {{"grid", {7, 7}}, {"exit", {{"win", {{"to", "@loop"}}}}}};
  EXPECT_EQ(tj::master_json(level),
            "{\n"
            "  \"exit\": {\n"
            "    \"win\": {\n"
            "      \"to\": \"@loop\"\n"
            "    }\n"
            "  },\n"
            "  \"grid\": [7,7]\n"
            "}");
  EXPECT_EQ(tj::master_json(nlohmann::json::object()), "{}");
  // The object inside the array stays compact, although its parent is laid out in lines.
  nlohmann::json one = {{"objects", {{{"b", 1.0}, {"a", "x\ny"}}}}, {"e", nlohmann::json::object()}};
  EXPECT_EQ(tj::master_json(one),
            "{\n  \"e\": {},\n  \"objects\": [{\"a\":\"x\\ny\",\"b\":1.0}]\n}");
  // Depth 1 puts members at four spaces and the closing brace at two; the opening brace is not
  // indented.
  EXPECT_EQ(tj::master_json(nlohmann::json{{"a", 1}}, 1), "{\n    \"a\": 1\n  }");
}

TEST(JsonWrite, StreamingWriter) {
  tj::Writer w;
  w.begin_object();
  w.key("id");
  // A literal takes the const char* overload; without it the built-in pointer-to-bool conversion
  // would win and write true.
  w.value("lv");
  w.key("n");
  w.value(std::uint64_t{5});
  w.key("gain");
  w.value_f32(1.0f);
  w.key("frames");
  w.begin_array();
  w.bytes({1, 2, 255});
  w.bytes({});
  w.end_array();
  // After end_array the object's own flag is on top again, so this key gets its comma.
  w.key("none");
  w.null();
  w.key("params");
  w.value(nlohmann::json{{"b", 1}, {"a", true}});
  w.key("r");
  w.raw("[1]");
  w.end_object();
  EXPECT_EQ(w.take(),
            R"({"id":"lv","n":5,"gain":1.0,"frames":[[1,2,255],[]],"none":null,"params":{"a":true,"b":1},"r":[1]})");
}

}  // namespace
