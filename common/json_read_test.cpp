/*
 * Pins down how JSON text becomes C++ values through tj::read, tj::from_value, the pull-style
 * tj::Reader and the generic parse helpers, down to the exact wording and position of each
 * expected error. Small record types are described by tj::Schema specialisations, whose field
 * lists fix the accepted keys, the order of the positional array form and the names quoted in
 * messages. One type has its own tj::Value reader instead. The table tests pass their texts
 * through error_of, which turns a thrown ReadError into its message so that good and bad inputs
 * can share one table.
 */
#include "common/json_generic.hpp"
#include "common/json_read.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tj = tavik::json;

namespace {

// The optional members show which entries may be absent or null. Only frame is a plain value, and
// the schema below makes it required, so a text without it is refused.
struct Cell {
  std::optional<std::string> layer;
  std::uint32_t frame = 0;
  std::optional<std::string> id;
  std::optional<std::array<std::uint8_t, 3>> rgb;
  std::optional<double> alpha;
  std::optional<bool> visible;
  std::optional<std::vector<std::array<double, 2>>> path;
  std::optional<std::map<std::string, nlohmann::json>> params;
};

// The schema for this type sets no policy for unknown keys, so it also serves to test that extra
// keys are skipped.
struct Anim {
  std::optional<std::string> element;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::optional<std::array<std::int32_t, 2>> move;
  // The schema names this field with def and no explicit default, so the initialiser here is what
  // a reader sees when the key is absent.
  std::uint32_t step = 1;
};

struct Audio {
  std::optional<std::string> resource;
  std::optional<float> gain;
  std::optional<std::uint32_t> at;
};

// Also read in array form inside an Asset: ["TRAP"] fills element and leaves at empty.
struct Part {
  std::string element;
  std::optional<std::array<std::uint32_t, 2>> at;
};

struct Asset {
  std::vector<Part> parts;
};

// Mixes optional, defaulted and nested record members, so that the positional form can be tested
// with entries that may and may not be left off.
struct Level {
  std::optional<std::string> id;
  std::optional<std::array<std::uint32_t, 2>> grid;
  std::optional<std::string> level_type;
  std::vector<Anim> animations;
  std::optional<std::uint32_t> total_frames;
  std::optional<std::vector<Audio>> audio;
};

// One member for each number width under test. An empty object is a valid text, because the schema
// gives every field a default.
struct Ints {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
};

// A value that may be written as a string or as a number.
struct Loose {
  std::string text;
};

struct Custom {
  Loose port;
  std::optional<Loose> other;
};

}  // namespace

// The specialisations stand outside the unnamed namespace because C++ allows them only in a
// namespace that encloses tj::Schema. They must also come before the first tj::read of their type,
// or the primary template would be picked.
template <>
struct tj::Schema<Cell> {
  // Quoted as the expected type when the whole value has the wrong kind or length, as in "expected
  // struct RawCell with 8 elements". Changing it changes the messages the tests compare.
  static constexpr const char* name = "struct RawCell";
  // Makes a key outside the list an error that names the accepted keys, instead of a skipped
  // value.
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    // The order matters twice: it is the index of each entry in the array form, so frame is entry
    // 1 after layer at 0, and it is the order of names in the unknown field message. The call is
    // qualified because plain fields would find this member function itself.
    return json::fields(json::opt("layer", &Cell::layer), json::req("frame", &Cell::frame),
                        json::opt("id", &Cell::id), json::opt("rgb", &Cell::rgb),
                        json::opt("alpha", &Cell::alpha), json::opt("visible", &Cell::visible),
                        json::opt("path", &Cell::path), json::opt("params", &Cell::params));
  }
};

template <>
struct tj::Schema<Anim> {
  static constexpr const char* name = "struct RawAnim";
  static auto fields() {
    // from and to are entries 1 and 2 of the array form, so ["TRAP"] stops short at from and is
    // reported as length 1.
    return json::fields(json::opt("element", &Anim::element), json::req("from", &Anim::from),
                        json::req("to", &Anim::to), json::opt("move", &Anim::move),
                        json::def("step", &Anim::step));
  }
};

template <>
struct tj::Schema<Audio> {
  static constexpr const char* name = "struct RawAudio";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    // Three keys feed one member. Duplicates are reported under the main name resource whichever
    // spelling was used, while aliases_first puts clip and name ahead of it in the list of
    // expected keys.
    return json::fields(json::opt("resource", &Audio::resource).alias("clip").alias("name").aliases_first(),
                        json::opt("gain", &Audio::gain), json::opt("at", &Audio::at));
  }
};

template <>
struct tj::Schema<Part> {
  static constexpr const char* name = "struct RawAssetPart";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    return json::fields(json::req("element", &Part::element), json::opt("at", &Part::at));
  }
};

template <>
struct tj::Schema<Asset> {
  static constexpr const char* name = "struct RawAsset";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() { return json::fields(json::req("parts", &Asset::parts)); }
};

template <>
struct tj::Schema<Level> {
  static constexpr const char* name = "struct RawLevel";
  static constexpr Unknown unknown = Unknown::Refuse;
  static auto fields() {
    // seq_required affects only the array form: the key may be missing from an object, but the
    // entry must be present in an array, if only as null.
    return json::fields(json::opt("id", &Level::id), json::opt("grid", &Level::grid).seq_required(),
                        json::opt("levelType", &Level::level_type).alias("type"),
                        json::def("animations", &Level::animations),
                        json::opt("totalFrames", &Level::total_frames).seq_required(),
                        json::opt("audio", &Level::audio));
  }
};

template <>
struct tj::Schema<Ints> {
  static constexpr const char* name = "struct Ints";
  static auto fields() {
    return json::fields(json::def("u8", &Ints::u8), json::def("u32", &Ints::u32),
                        json::def("i32", &Ints::i32), json::def("i64", &Ints::i64),
                        json::def("u64", &Ints::u64), json::def("f32", &Ints::f32),
                        json::def("f64", &Ints::f64, 7.5));
  }
};

// Used wherever a Loose is read without a reader of its own, such as the port field of Custom. It
// looks at the kind first and consumes the value only in the branch that can handle it.
template <>
struct tj::Value<Loose> {
  static void read(Reader& r, Loose& out) {
    if (r.peek() == Kind::String) {
      out.text = r.read_string();
      return;
    }
    if (r.peek() == Kind::Number) {
      // The offsets before and after read_number bracket the number in the source text, so its
      // written form is kept rather than a reformatted value: 6000 becomes the text "6000".
      std::size_t start = r.offset();
      r.read_number();
      out.text = std::string(r.text().substr(start, r.offset() - start));
      while (!out.text.empty() && (out.text[0] == ' ' || out.text[0] == '\n')) out.text.erase(0, 1);
      return;
    }
    // Reached for null, booleans, arrays and objects. The phrase given here becomes the end of the
    // message, as in "invalid type: boolean `true`, expected a string or a number".
    r.invalid_type("a string or a number");
  }
};

template <>
struct tj::Schema<Custom> {
  static constexpr const char* name = "struct Custom";
  static auto fields() {
    return json::fields(json::req("port", &Custom::port),
                        json::opt("other", &Custom::other).with([](json::Reader& r, Loose& v) {
                          v.text = "<" + r.read_string() + ">";
                        }));
  }
};

namespace {

// Reads a text as T, drops the value and returns the message, or "ok" when nothing was thrown.
// Only ReadError is caught, so an exception of an unrelated type still fails the test that called
// it.
template <class T>
std::string error_of(std::string_view text) {
  try {
    tj::read<T>(text);
  } catch (const tj::ReadError& e) {
    return e.what();
  }
  return "ok";
}

// Both members point to string literals, which live for the whole program. A text ends at its
// first zero byte, so inputs with an embedded zero cannot be put in these tables.
struct Case {
  const char* text;
  const char* message;
};

// For arrays, the length in the message is the index of the first entry that had to be there, not
// the number of entries given. Both [] and ["L"] give 1, because layer at 0 may be left off and
// frame at 1 may not.
TEST(JsonRead, CellMessages) {
  // Columns start at 1, and a scalar of the wrong type is reported at its last character: in
  // {"frame": 1.5} the number fills columns 11 to 13, hence 13. An array where a map is expected
  // is reported before its bracket is consumed, so with the bracket of params at column 24 the
  // message says 23. Surplus array entries are reported where the first one begins. Whole-valued
  // floats such as 12.0 and 1e2 are still refused for integers.
  const Case cases[] = {
      {R"({"frame": 1})", "ok"},
      {R"(["L", 3])", "ok"},
      {R"({"frame": 1, "color": 2})",
       "unknown field `color`, expected one of `layer`, `frame`, `id`, `rgb`, `alpha`, `visible`, "
       "`path`, `params` at line 1 column 20"},
      {R"({"frame": 1, "frame": 1})", "duplicate field `frame` at line 1 column 20"},
      {R"({"layer": "a"})", "missing field `frame` at line 1 column 14"},
      {R"({"frame": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {R"({"frame": 12.0})", "invalid type: floating point `12.0`, expected u32 at line 1 column 14"},
      {R"({"frame": 1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 13"},
      {R"({"frame": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"frame": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"frame": null})", "invalid type: null, expected u32 at line 1 column 14"},
      {R"({"frame": "3"})", "invalid type: string \"3\", expected u32 at line 1 column 13"},
      {R"({"frame": 1, "rgb": [300, 0, 0]})",
       "invalid value: integer `300`, expected u8 at line 1 column 24"},
      {R"({"frame": 1, "rgb": [150, 161, 141.0]})",
       "invalid type: floating point `141.0`, expected u8 at line 1 column 36"},
      {R"({"frame": 1, "rgb": "#ff0000"})",
       "invalid type: string \"#ff0000\", expected an array of length 3 at line 1 column 29"},
      {R"({"frame": 1, "rgb": [1, 2]})",
       "invalid length 2, expected an array of length 3 at line 1 column 26"},
      {R"({"frame": 1, "rgb": [1, 2, 3, 4]})", "trailing characters at line 1 column 31"},
      {R"({"frame": 1, "path": [[1, 2, 3]]})", "trailing characters at line 1 column 30"},
      {R"({"frame": 1, "params": [1]})", "invalid type: sequence, expected a map at line 1 column 23"},
      {R"({"frame": 1, "visible": "yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 29"},
      {R"({"frame": 1, "layer": 5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"frame": 1, "alpha": true})",
       "invalid type: boolean `true`, expected f64 at line 1 column 26"},
      {R"([])", "invalid length 1, expected struct RawCell with 8 elements at line 1 column 2"},
      {R"(["L"])", "invalid length 1, expected struct RawCell with 8 elements at line 1 column 5"},
      {R"(["L", 3, null, null, null, null, null, null, 1])", "trailing characters at line 1 column 46"},
      {R"(5)", "invalid type: integer `5`, expected struct RawCell at line 1 column 1"},
      {R"("x\n")", "invalid type: string \"x\\n\", expected struct RawCell at line 1 column 5"},
      {"{\n  \"frame\": 1,\n  \"color\": 2\n}",
       "unknown field `color`, expected one of `layer`, `frame`, `id`, `rgb`, `alpha`, `visible`, "
       "`path`, `params` at line 3 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Cell>(c.text), c.message) << c.text;
}

// A value of the wrong kind, range or size is told apart by its kind, which
// carries what was expected as the message names it; every other fault is
// Other. The messages are the ones above.
TEST(JsonRead, ValueFaultsCarryTheirKind) {
  using F = tj::ReadError::Fault;
  // The expected text is empty for F::Other. The 1e999 row belongs there because the number cannot
  // be represented at all, so it fails before its type is compared with u32.
  const struct {
    const char* text;
    F fault;
    const char* expected;
  } cases[] = {
      {R"({"frame": 1.5})", F::InvalidType, "u32"},
      {R"({"frame": null})", F::InvalidType, "u32"},
      {R"({"frame": "3"})", F::InvalidType, "u32"},
      {R"({"frame": 1, "params": [1]})", F::InvalidType, "a map"},
      {R"({"frame": 1, "layer": 5})", F::InvalidType, "a string"},
      {R"(5)", F::InvalidType, "struct RawCell"},
      {R"({"frame": -1})", F::InvalidValue, "u32"},
      {R"({"frame": 1, "rgb": [300, 0, 0]})", F::InvalidValue, "u8"},
      {R"({"frame": 1, "rgb": [1, 2]})", F::InvalidLength, "an array of length 3"},
      {R"(["L"])", F::InvalidLength, "struct RawCell with 8 elements"},
      // A key whose text reads like a value fault is still an unknown field.
      {R"({"frame": 1, "invalid type: x, expected u8": 1})", F::Other, ""},
      {R"({"frame": 1, "color": 2})", F::Other, ""},
      {R"({"frame": 1, "frame": 1})", F::Other, ""},
      {R"({"layer": "a"})", F::Other, ""},
      {R"({"frame": 1, "rgb": [1, 2, 3, 4]})", F::Other, ""},
      {R"({"frame": 1e999})", F::Other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      tj::read<Cell>(c.text);
      // Records a failure without leaving the test, so the remaining rows still run when one text
      // is read by mistake.
      ADD_FAILURE() << "read";
    } catch (const tj::ReadError& e) {
      EXPECT_EQ(e.fault(), c.fault) << e.what();
      EXPECT_EQ(e.expected(), c.expected);
      if (c.fault != F::Other) {
        // Ties the two accessors together: the message without its position must end in the same
        // phrase that expected() returns, so callers may use either.
        EXPECT_TRUE(e.bare().ends_with(", expected " + std::string(c.expected))) << e.bare();
      }
    }
  }
  // Read from a parsed value: the kind stays, the position goes.
  try {
    // The inner {1, 2} becomes a JSON array because its first item is not a string, whereas the
    // outer pairs become an object. The array is one short of the three that rgb needs.
    tj::from_value<Cell>(nlohmann::json{{"frame", 1}, {"rgb", {1, 2}}});
    FAIL();
  } catch (const tj::ReadError& e) {
    EXPECT_EQ(e.fault(), F::InvalidLength);
    EXPECT_EQ(e.expected(), "an array of length 3");
    EXPECT_STREQ(e.what(), "invalid length 2, expected an array of length 3");
    EXPECT_FALSE(e.has_position());
  }
}

// End of input is named after what was still open: after [[1, 2] the list is unfinished, but after
// [[1, 2], a value is due, so the message changes. The column is then the number of characters on
// the last line, which is 0 for an empty text or straight after a newline.
TEST(JsonRead, SyntaxMessages) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"frame": 1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"frame": 1,})", "trailing comma at line 1 column 13"},
      {R"({"frame": 1, "path": [[1, 2],]})", "trailing comma at line 1 column 30"},
      {R"({frame: 1})", "key must be a string at line 1 column 2"},
      {R"({"frame" 1})", "expected `:` at line 1 column 10"},
      {R"({"frame"})", "expected `:` at line 1 column 9"},
      {R"({"frame" )", "EOF while parsing an object at line 1 column 9"},
      {R"({"color" 1})", "unknown field `color`, expected one of `layer`, `frame`, `id`, `rgb`, `alpha`, "
                         "`visible`, `path`, `params` at line 1 column 8"},
      {R"({"frame": 1, "frame" 1})", "duplicate field `frame` at line 1 column 20"},
      {R"({"frame": 1 "x": 2})", "expected `,` or `}` at line 1 column 13"},
      {R"({"frame": 1, "path": [[1, 2] [3, 4]]})", "expected `,` or `]` at line 1 column 30"},
      {R"({"frame": })", "expected value at line 1 column 11"},
      {R"({"frame": 1} x)", "trailing characters at line 1 column 14"},
      {R"({"frame": 1}{})", "trailing characters at line 1 column 13"},
      {"{\"frame\": 1, \"layer\": \"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
      {R"({"frame": 1, "layer": "\x"})", "invalid escape at line 1 column 25"},
      {R"({"frame": 1, "layer": "\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 29"},
      {R"({"frame": 1, "layer": "\ud800x"})", "unexpected end of hex escape at line 1 column 30"},
      {R"({"frame": 1, "layer": "\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 35"},
      {R"({"frame": 1, "layer": "\u12G4"})", "invalid escape at line 1 column 28"},
      {R"({"frame": 1, "alpha": 1e400})", "number out of range at line 1 column 27"},
      {R"({"frame": tru})", "expected ident at line 1 column 14"},
      {R"({"frame": 01})", "invalid number at line 1 column 12"},
      {R"({"frame": -})", "invalid number at line 1 column 12"},
      {R"({"frame": 1.})", "invalid number at line 1 column 13"},
      {R"({"frame": 1, "layer": "ab)", "EOF while parsing a string at line 1 column 25"},
      {R"({"frame": 1, "path": [)", "EOF while parsing a list at line 1 column 22"},
      {R"({"frame": 1, "path": [[1, 2],)", "EOF while parsing a value at line 1 column 29"},
      {R"({"frame": 1, "path": [[1, 2])", "EOF while parsing a list at line 1 column 28"},
      {"{\"frame\": 1, \"layer\": \"\xff\"}", "invalid unicode code point at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Cell>(c.text), c.message) << c.text;
}

TEST(JsonRead, CellValues) {
  // The repeated "a" inside params is deliberate: duplicate keys are refused for the fields of a
  // record but accepted in a map, where the last one wins. The integer 1 for alpha is also
  // accepted, since a floating point field takes whole numbers.
  auto c = tj::read<Cell>(
      R"({"layer": "背景", "frame": 7, "rgb": [150, 161, 141], "alpha": 1, "path": [[1, 2.5]],
          "params": {"a": 1, "a": 2, "b": [true, null]}, "visible": null})");
  EXPECT_EQ(c.layer, "背景");
  EXPECT_EQ(c.frame, 7u);
  ASSERT_TRUE(c.rgb);
  EXPECT_EQ((*c.rgb)[1], 161);
  EXPECT_EQ(c.alpha, 1.0);
  // An explicit null for an optional field gives the same result as leaving the key out.
  EXPECT_FALSE(c.visible.has_value());
  ASSERT_TRUE(c.path);
  EXPECT_EQ((*c.path)[0][1], 2.5);
  EXPECT_EQ(c.params->at("a"), 2);
  EXPECT_TRUE(c.params->at("b")[1].is_null());

  // The array form may stop early. Four of the eight entries are given, and the four left off are
  // optional.
  auto p = tj::read<Cell>(R"(["L", 3, null, [1, 2, 3]])");
  EXPECT_EQ(p.layer, "L");
  EXPECT_EQ(p.frame, 3u);
  EXPECT_FALSE(p.id);
  EXPECT_EQ((*p.rgb)[2], 3);

  auto e = tj::read<Cell>(R"({"frame": 0, "layer": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
  EXPECT_EQ(*e.layer, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonRead, DefaultsAndSkippedKeys) {
  auto a = tj::read<Anim>(R"({"from": 1, "to": 2, "color": {"deep": [[{"x": null}]]}})");
  EXPECT_EQ(a.step, 1u);
  EXPECT_FALSE(a.move);
  // A default stands in for a missing key only. Null is still a value of the wrong type here,
  // unlike for an optional field.
  EXPECT_EQ(error_of<Anim>(R"({"from": 1, "to": 2, "step": null})"),
            "invalid type: null, expected u32 at line 1 column 33");
  EXPECT_EQ(error_of<Anim>(R"({"from": 1})"), "missing field `to` at line 1 column 11");
  // Both from and to are missing, and the first in schema order is the one reported.
  EXPECT_EQ(error_of<Anim>(R"({})"), "missing field `from` at line 1 column 2");
  EXPECT_EQ(error_of<Anim>(R"(["TRAP"])"),
            "invalid length 1, expected struct RawAnim with 5 elements at line 1 column 8");
  EXPECT_EQ(error_of<Anim>(R"({"from": 1, "to": 2, "move": [1.5, 0]})"),
            "invalid type: floating point `1.5`, expected i32 at line 1 column 33");
  EXPECT_EQ(error_of<Anim>(R"({"from": 1, "to": 2, "move": [1]})"),
            "invalid length 1, expected an array of length 2 at line 1 column 32");
  auto m = tj::read<Anim>(R"(["TRAP", 1, 2, [-1, 0]])");
  EXPECT_EQ((*m.move)[0], -1);
  EXPECT_EQ(m.step, 1u);
  // A skipped value is still checked for syntax.
  EXPECT_EQ(error_of<Anim>(R"({"from": 1, "to": 2, "x": [1,]})"), "trailing comma at line 1 column 30");
}

TEST(JsonRead, AliasesAndDuplicates) {
  EXPECT_EQ(tj::read<Audio>(R"({"clip": "bgm"})").resource, "bgm");
  EXPECT_EQ(tj::read<Audio>(R"({"name": "bgm", "gain": 2})").gain, 2.0f);
  // Two different aliases count as the same field, so this is a duplicate even though the values
  // agree. The column is that of the second key's closing quote.
  EXPECT_EQ(error_of<Audio>(R"({"clip": "a", "name": "a"})"),
            "duplicate field `resource` at line 1 column 20");
  EXPECT_EQ(error_of<Audio>(R"({"x": 1})"),
            "unknown field `x`, expected one of `clip`, `name`, `resource`, `gain`, `at` at line 1 column 4");
  EXPECT_EQ(error_of<Audio>(R"({"gain": "loud"})"),
            "invalid type: string \"loud\", expected f32 at line 1 column 15");
  EXPECT_EQ(tj::read<Audio>("[]").resource, std::nullopt);
  EXPECT_EQ(error_of<Level>(R"({"type": "transition", "levelType": "x"})"),
            "duplicate field `levelType` at line 1 column 34");
  EXPECT_EQ(tj::read<Level>(R"({"type": "transition"})").level_type, "transition");
  // The list of expected keys is worded by its size: one name stands alone, two are joined by
  // "or", and longer lists start with "one of".
  EXPECT_EQ(error_of<Part>(R"({"element": "TRAP", "z": 1})"),
            "unknown field `z`, expected `element` or `at` at line 1 column 23");
  EXPECT_EQ(error_of<Asset>(R"({"x": 1})"), "unknown field `x`, expected `parts` at line 1 column 4");
  EXPECT_EQ(error_of<Asset>(R"({})"), "missing field `parts` at line 1 column 2");
  EXPECT_EQ(error_of<Asset>(R"([])"),
            "invalid length 0, expected struct RawAsset with 1 element at line 1 column 2");
  // Array forms nest. The outer brackets are the Asset, the next ones its parts, and ["TRAP"] is a
  // Part by position, next to one written as an object.
  auto as = tj::read<Asset>(R"([[["TRAP"], {"element": "SAFE", "at": [1, 0]}]])");
  ASSERT_EQ(as.parts.size(), 2u);
  EXPECT_EQ(as.parts[0].element, "TRAP");
  EXPECT_EQ((*as.parts[1].at)[0], 1u);
}

TEST(JsonRead, PositionalRequiredEntries) {
  // grid (1) and totalFrames (4) cannot be left off; null is allowed.
  EXPECT_EQ(error_of<Level>(R"([null])"),
            "invalid length 1, expected struct RawLevel with 6 elements at line 1 column 6");
  // Three entries are given, yet the length reported is 4. Entry 3, animations, has a default and
  // may be left off, so the first gap that matters is totalFrames at index 4.
  EXPECT_EQ(error_of<Level>(R"([null, [7, 7], "NORMAL"])"),
            "invalid length 4, expected struct RawLevel with 6 elements at line 1 column 24");
  auto l = tj::read<Level>(R"([null, [7, 7], null, [], null])");
  EXPECT_EQ((*l.grid)[0], 7u);
  EXPECT_FALSE(l.audio);
  // An empty list must stay distinct from an absent one: the optional holds a vector with no
  // elements.
  auto l2 = tj::read<Level>(R"({"audio": []})");
  ASSERT_TRUE(l2.audio);
  EXPECT_TRUE(l2.audio->empty());
  EXPECT_EQ(error_of<Level>(R"({"animations": null})"),
            "invalid type: null, expected a sequence at line 1 column 19");
  EXPECT_EQ(error_of<Level>(R"({"animations": [5]})"),
            "invalid type: integer `5`, expected struct RawAnim at line 1 column 17");
}

TEST(JsonRead, IntegerAndFloatLimits) {
  // A literal too large for u64 turns into a floating point number, so 18446744073709551616 is a
  // type fault rather than a range fault. The same goes for -0, which is kept as -0.0 and
  // therefore refused even for u32. In contrast, 256 for u8 is still an integer and gives an
  // invalid value.
  const Case cases[] = {
      {R"({"u8": 255})", "ok"},
      {R"({"u8": 256})", "invalid value: integer `256`, expected u8 at line 1 column 10"},
      {R"({"i32": -2147483648})", "ok"},
      {R"({"i32": -2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 19"},
      {R"({"i32": 2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
      {R"({"i64": -9223372036854775808})", "ok"},
      {R"({"i64": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({"u64": 18446744073709551615})", "ok"},
      {R"({"u64": 18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 28"},
      {R"({"u32": -0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 10"},
      {R"({"u32": 1E0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 11"},
      {R"({"f32": 1})", "ok"},
      {R"({"f64": -12})", "ok"},
      {R"({"f64": "1"})", "invalid type: string \"1\", expected f64 at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Ints>(c.text), c.message) << c.text;
  auto v = tj::read<Ints>(R"({"u64": 18446744073709551615, "i64": -5, "f32": 0.1, "u8": 0})");
  EXPECT_EQ(v.u64, UINT64_MAX);
  EXPECT_EQ(v.i64, -5);
  EXPECT_EQ(v.f32, 0.1f);
  EXPECT_EQ(v.f64, 7.5);  // default applied when absent
  // A number too small for a double is rounded to zero, while one too large, such as 1e400, is an
  // error.
  EXPECT_EQ(tj::read<Ints>(R"({"f64": 1e-400})").f64, 0.0);
}

TEST(JsonRead, TuplesMapsAndRaw) {
  using Triple = std::tuple<std::uint32_t, std::uint32_t, std::string>;
  EXPECT_EQ(error_of<Triple>("[3, 4]"), "invalid length 2, expected a tuple of size 3 at line 1 column 6");
  EXPECT_EQ(error_of<Triple>(R"([3, 4, "T", 1])"), "trailing characters at line 1 column 13");
  EXPECT_EQ(std::get<2>(tj::read<Triple>(R"([3, 4, "TRAP"])")), "TRAP");
  using Pair = std::pair<std::uint8_t, std::string>;
  EXPECT_EQ(error_of<Pair>("[1]"), "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  EXPECT_EQ(error_of<Pair>(R"(["1", "x"])"), "invalid type: string \"1\", expected u8 at line 1 column 4");
  // Maps take the last of several equal keys, so "a" ends up as 3.
  auto m = tj::read<std::map<std::string, int>>(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(m.at("a"), 3);
  using Map = std::map<std::string, int>;
  // Column 0 because the wrong kind is noticed from the opening bracket before anything has been
  // consumed.
  EXPECT_EQ(error_of<Map>("[]"),
            "invalid type: sequence, expected a map at line 1 column 0");
  auto raw = tj::read<std::vector<tj::RawJson>>(R"([ {"a" : [1, 2]} , "x"])");
  // RawJson keeps the slice exactly as written, including the space before the colon, but not the
  // whitespace around the element.
  EXPECT_EQ(raw[0].text, R"({"a" : [1, 2]})");
  EXPECT_EQ(raw[1].text, R"("x")");
  auto bytes = tj::read<std::vector<std::vector<std::uint8_t>>>("[[0,1,255],[],[ 7 , 10 ]]");
  EXPECT_EQ(bytes[0], (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_TRUE(bytes[1].empty());
  EXPECT_EQ(bytes[2], (std::vector<std::uint8_t>{7, 10}));
  using Bytes = std::vector<std::uint8_t>;
  // Byte lists must give the same messages as other integer lists, including range, type, comma
  // and end of input faults. Here 256 fills columns 4 to 6.
  EXPECT_EQ(error_of<Bytes>("[1,256]"), "invalid value: integer `256`, expected u8 at line 1 column 6");
  EXPECT_EQ(error_of<Bytes>("[1,2.0]"), "invalid type: floating point `2.0`, expected u8 at line 1 column 6");
  EXPECT_EQ(error_of<Bytes>("[1,]"), "trailing comma at line 1 column 4");
  EXPECT_EQ(error_of<Bytes>("[1 2]"), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(error_of<Bytes>("[1"), "EOF while parsing a list at line 1 column 2");
  EXPECT_EQ(error_of<Bytes>("[01]"), "invalid number at line 1 column 3");
  EXPECT_EQ(error_of<Bytes>("[-1]"), "invalid value: integer `-1`, expected u8 at line 1 column 3");
}

TEST(JsonRead, RecursionLimit) {
  // Gives depth opening brackets followed by as many closing ones, so the nesting level equals the
  // argument.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(tj::read<nlohmann::json>(nested(127)));
  // The 128th opening bracket is the one refused, hence column 128.
  EXPECT_EQ(error_of<nlohmann::json>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Skipped values count too: the record is level 1.
  std::string inside = R"({"from": 1, "to": 2, "x": )" + nested(126) + "}";
  EXPECT_EQ(error_of<Anim>(inside), "ok");
  std::string deeper = R"({"from": 1, "to": 2, "x": )" + nested(127) + "}";
  // The text before the nested part is 26 characters long and the record takes one level. The
  // 127th inner bracket is thus level 128, at column 26 + 127 = 153.
  EXPECT_EQ(error_of<Anim>(deeper), "recursion limit exceeded at line 1 column 153");
  std::string objects;
  // The objects are never closed, so the test also requires the depth limit to be hit before the
  // end of input is.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_NE(error_of<nlohmann::json>(objects).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonRead, GenericParseLimitsNesting) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    std::size_t depth;
    bool parses;
  };
  // Depth must stay 1 here: an escaped quote does not end its string, while the quote after an
  // escaped backslash does. Getting either wrong would count the braces or miss the closing
  // bracket.
  const std::string many_strings = "[" + std::string(200, ' ') + R"("[[[[", "\"{{{{", "\\"])";
  const Case cases[] = {
      {nested(127), 127, true},
      {nested(128), 128, false},
      {nested(20000), 20000, false},                      // a 40 KB manifest that once overflowed the stack
      {std::string(20000, '['), 20000, false},            // never closed
      {R"({"a": "[[[[\"]]]]", "b": [{}]})", 3, true},     // brackets inside strings do not count
      {many_strings, 1, true},
      {"[1,", 1, false},                                  // not JSON at all
      {"", 0, false},
      {"17", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // The depth is counted for texts that are not valid JSON as well, such as 20000 brackets that
    // are never closed.
    EXPECT_EQ(tj::nesting_depth(c.text), c.depth);
    // This form signals failure by returning a discarded value rather than by throwing, so callers
    // have to test is_discarded before using the result.
    const nlohmann::json v = tj::parse_generic(c.text);
    EXPECT_EQ(!v.is_discarded(), c.parses);
  }
  EXPECT_EQ(tj::parse_generic(R"({"a": [1, {"b": "x"}]})"), nlohmann::json::parse(R"({"a": [1, {"b": "x"}]})"));

  // The checked form names the reason; the ordered form keeps the written order.
  EXPECT_EQ(tj::parse_failure(nested(127)), "");
  EXPECT_EQ(tj::parse_failure(nested(128)), "nesting too deep");
  EXPECT_EQ(tj::parse_failure("[1,"),
            "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
            "unexpected end of input; expected '[', '{', or a literal");
  try {
    tj::parse_generic_checked(nested(20000));
    ADD_FAILURE() << "a deep text was read";
  } catch (const tj::ReadError& e) {
    EXPECT_EQ(e.bare(), "nesting too deep");
    // The depth refusal names no place in the text, unlike the recursion limit error from
    // tj::read.
    EXPECT_FALSE(e.has_position());
  }
  EXPECT_EQ(tj::parse_generic_checked("[[1]]"), nlohmann::json::parse("[[1]]"));
  // A plain nlohmann::json would sort the keys and print "a" first, so the dump shows that the
  // written order was kept.
  EXPECT_EQ(tj::parse_generic_ordered(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
  EXPECT_TRUE(tj::parse_generic_ordered(nested(128)).is_discarded());
  // Text this program wrote may use the writers' bound instead.
  EXPECT_FALSE(tj::parse_generic(nested(300), 512).is_discarded());
  EXPECT_TRUE(tj::parse_generic(nested(513), 512).is_discarded());
  EXPECT_FALSE(tj::parse_generic_ordered(nested(300), 512).is_discarded());
}

// The size counted without parsing: the elements of a top-level array and
// an upper bound of the values (exact for texts without empty containers),
// brackets and commas inside strings not counted; and the check of a text
// that builds nothing.
TEST(JsonRead, TextSizeWithoutParsing) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    bool array;
    std::size_t items, values;
    bool reads;
  } cases[] = {
      {"[]", true, 0, 2, true},
      {" [ \n ] ", true, 0, 2, true},
      {"[0]", true, 1, 2, true},
      {"[0,1,2]", true, 3, 4, true},
      {R"([{"a":[1,2]},"x,]",[]])", true, 3, 8, true},
      {R"(["\"],[", 1])", true, 2, 3, true},
      {R"({"a":1,"b":[1,2]})", false, 0, 5, true},
      {"  [[1,2],[3]]", true, 2, 6, true},
      {"7", false, 0, 1, true},
      {"x[1,2]", false, 0, 3, false},
      {"[0,0,0", true, 3, 4, false},
      {"", false, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const tj::TextSize size = tj::text_size(c.text);
    EXPECT_EQ(size.array, c.array);
    EXPECT_EQ(size.items, c.items);
    EXPECT_EQ(size.values, c.values);
    EXPECT_EQ(tj::reads_as_json(c.text), c.reads);
    // The check that builds nothing must agree with the real parser on each row, or a text could
    // pass the one and fail the other.
    EXPECT_EQ(tj::reads_as_json(c.text), !tj::parse_generic(c.text).is_discarded());
  }
  EXPECT_FALSE(tj::reads_as_json(nested(128)));
  EXPECT_TRUE(tj::reads_as_json(nested(127)));
}

TEST(JsonRead, CustomReaders) {
  auto c = tj::read<Custom>(R"({"port": 6000, "other": "x"})");
  EXPECT_EQ(c.port.text, "6000");
  EXPECT_EQ(c.other->text, "<x>");
  // The string "a" goes through the string branch of tj::Value<Loose>, and the null for other
  // never reaches the lambda, which would ask for a string.
  EXPECT_EQ(tj::read<Custom>(R"({"port": "a", "other": null})").other, std::nullopt);
  EXPECT_EQ(error_of<Custom>(R"({"port": true})"),
            "invalid type: boolean `true`, expected a string or a number at line 1 column 13");
}

// Walks a text by hand. Each begin call is followed by next_key or next_element until it returns
// false, which also closes that object or array, so there is no separate end call. The value after
// a key or element has to be read or skipped before asking for the next one.
TEST(JsonRead, PullReader) {
  tj::Reader r(R"( {"boxes": [{"ip": "127.0.0.1", "n": 2}, 5], "skip": {"x": [1]}} )");
  r.begin_object();
  std::string_view key;
  std::vector<std::string> seen;
  while (r.next_key(key)) {
    if (key == "boxes") {
      r.begin_array();
      while (r.next_element()) {
        if (r.peek() != tj::Kind::Object) {
          // The number 5 is not an object, but it still has to be consumed so that next_element
          // finds the comma or bracket after it.
          r.skip();
          seen.push_back("skipped");
          continue;
        }
        r.begin_object();
        // Reusing key overwrites "boxes", which does no harm because the outer loop fetches a new
        // key before comparing again.
        while (r.next_key(key)) {
          // Copied before the value is read, so the name does not depend on the view staying valid
          // while the reader moves on.
          std::string k(key);
          if (r.peek() == tj::Kind::String) seen.push_back(k + "=" + r.read_string());
          else seen.push_back(k + "#" + std::to_string(r.read_number().u));
        }
      }
    } else {
      r.skip();
    }
  }
  r.finish();
  EXPECT_EQ(seen, (std::vector<std::string>{"ip=127.0.0.1", "n#2", "skipped"}));

  tj::Reader bad("{\n  \"a\": [1, 2, 3]\n}");
  bad.begin_object();
  ASSERT_TRUE(bad.next_key(key));
  bad.begin_array();
  try {
    bad.fail_peek("custom");
  } catch (const tj::ReadError& e) {
    EXPECT_EQ(e.bare(), "custom");
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 9u);
    EXPECT_STREQ(e.what(), "custom at line 2 column 9");
  }
}

TEST(JsonRead, FromValueHasNoPosition) {
  // The number is stored as a floating point value, so it is refused for u32 although it is whole,
  // just as 12.0 is when read from text.
  nlohmann::json v = {{"frame", 6000.0}};
  try {
    tj::from_value<Cell>(v);
    FAIL();
  } catch (const tj::ReadError& e) {
    EXPECT_STREQ(e.what(), "invalid type: floating point `6000.0`, expected u32");
    EXPECT_FALSE(e.has_position());
  }
  auto c = tj::from_value<Cell>(nlohmann::json{{"frame", 3}, {"layer", "é"}});
  EXPECT_EQ(c.frame, 3u);
  EXPECT_EQ(c.layer, "é");
  try {
    tj::from_value<Cell>(nlohmann::json{{"id", "a"}});
    FAIL();
  } catch (const tavik::Error& e) {
    EXPECT_STREQ(e.what(), "missing field `frame`");
  }
}

}  // namespace
