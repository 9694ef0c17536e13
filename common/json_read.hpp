#pragma once
// Strict JSON reading straight into typed records.
//
// A record type is declared once, by specializing tavik::json::Schema:
//
//   struct RawCell {
//     std::optional<std::string> layer;
//     std::uint32_t frame = 0;
//     std::optional<std::array<std::uint8_t, 3>> rgb;
//     std::uint32_t step = 1;
//   };
//   template <> struct tavik::json::Schema<RawCell> {
//     static constexpr const char* name = "struct RawCell";       // used in messages
//     static constexpr json::Unknown unknown = json::Unknown::Refuse;  // default: Skip
//     static auto fields() {
//       return json::fields(json::opt("layer", &RawCell::layer),
//                           json::req("frame", &RawCell::frame),
//                           json::opt("rgb", &RawCell::rgb).alias("color"),
//                           json::def("step", &RawCell::step));  // absent: keeps 1; null refused
//     }
//   };
//
//   RawCell c = json::read<RawCell>(text);   // throws json::ReadError
//
// A record is read from a JSON object by key, or from a JSON array holding the
// values in declared order (positional form; values left off at the end are
// absent unless the field is required or marked seq_required()).
//
// Supported value types: bool, every integer width (only numbers without
// fraction or exponent, range-checked), float and double (any number),
// std::string, std::optional, std::vector, std::array (fixed length),
// std::pair / std::tuple, std::map<std::string, T>, records with a Schema,
// nlohmann::json (any value, kept generic) and RawJson (the value's text).
// Other types: specialize tavik::json::Value<T> with
//   static void read(Reader&, T&);
// or give one field its own reader with .with([](json::Reader& r, V& v) {...}).
//
// Hand-written readers use the pull Reader directly:
//   json::Reader r(text);
//   r.begin_object();
//   std::string_view key;
//   while (r.next_key(key)) { if (key == "a") r.read_string(); else r.skip(); }
//   r.finish();
//
// Every message ends with " at line L column C" (1-based; the column counts
// bytes) of the point where the fault was noticed.
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavik::json {

// A failed read. message() / what() carry the full text including the
// position; bare() is the message alone.
class ReadError : public tavik::Error {
public:
  // What kind of fault it is. A value of the wrong kind, range or size
  // ("invalid type: …, expected …", "invalid value: …, expected …",
  // "invalid length N, expected …") has its own kind and carries what was
  // expected; every other fault (syntax, limits, fields, a hand-written
  // reader's own message) is Other.
  enum class Fault { Other, InvalidType, InvalidValue, InvalidLength };

  ReadError(std::string bare, std::uint32_t line, std::uint32_t column);
  // An error without position (reading an already parsed value).
  explicit ReadError(std::string bare);
  // A value fault: `bare` is its message, which ends in ", expected " and
  // `expected`.
  ReadError(Fault fault, std::string expected, std::string bare, std::uint32_t line = 0, std::uint32_t column = 0);
  const std::string& bare() const noexcept { return bare_; }
  std::uint32_t line() const noexcept { return line_; }
  std::uint32_t column() const noexcept { return column_; }
  bool has_position() const noexcept { return line_ != 0; }
  Fault fault() const noexcept { return fault_; }
  // What a value fault expected, as its message names it ("u8", "a map",
  // "struct RawExit with 3 elements"); empty for other faults.
  const std::string& expected() const noexcept { return expected_; }

  // Where in the value read the fault lies, outermost first: the keys of
  // records and the 0-based positions in arrays, added while the error
  // leaves the readers. The message does not show it.
  struct Step {
    std::string key;  // empty for a position
    std::size_t index = 0;
  };
  const std::vector<Step>& path() const noexcept { return path_; }
  void add_outer_key(std::string_view key) { path_.insert(path_.begin(), Step{std::string(key), 0}); }
  void add_outer_index(std::size_t index) { path_.insert(path_.begin(), Step{{}, index}); }

private:
  std::vector<Step> path_;
  std::string bare_;
  std::uint32_t line_ = 0;
  std::uint32_t column_ = 0;
  Fault fault_ = Fault::Other;
  std::string expected_;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

// A JSON number as written: an integer without fraction or exponent that fits
// u64 (Unsigned) or i64 (Signed, negative), else a double (Float).
struct Number {
  enum Type { Unsigned, Signed, Float } type = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The raw text of one JSON value, exactly as written.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

inline constexpr int kMaxDepth = 127;

class Reader {
public:
  explicit Reader(std::string_view text);

  // Kind of the next value (white space skipped). Syntax errors for EOF or a
  // byte that starts no value.
  Kind peek();
  // True (and consumed) when the next value is null.
  bool take_null();

  void read_null();
  bool read_bool();
  Number read_number();
  std::string read_string();
  // The string's text; valid until the next call on this reader.
  std::string_view read_string_view();

  // Objects: begin_object(), then next_key() until it returns false (the
  // closing brace is then consumed); after each key, read or skip its value.
  void begin_object();
  bool next_key(std::string_view& key);  // key valid until the next call
  // Arrays: begin_array(), then next_element() before each element; false
  // when the closing bracket was consumed. end_array() closes an array early
  // (after a fixed number of elements): anything more is "trailing characters".
  void begin_array();
  bool next_element();
  void end_array();

  // Skips one value of any kind (depth still limited).
  void skip();
  // Reads one value into a generic JSON value (a repeated key keeps its last value).
  void read_json(nlohmann::json& out);
  // Only white space may follow.
  void finish();

  // Errors at the last consumed byte / at the next byte / after a byte offset.
  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void fail_peek(std::string_view message) const;
  [[noreturn]] void fail_at(std::size_t end, std::string_view message) const;
  // "invalid type: <found>, expected <expected>": describes the next value
  // (consuming it when it is a scalar) and throws.
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void invalid_value_int(const Number& n, std::string_view expected) const;
  [[noreturn]] void invalid_length(std::size_t len, std::string_view expected) const;
  // A value fault of `fault`'s kind at the last consumed byte:
  // "<what>, expected <expected>".
  [[noreturn]] void fail_value(ReadError::Fault fault, std::string_view what, std::string_view expected) const;

  std::size_t offset() const { return pos_; }
  // Offset just after the last key read by next_key (its closing quote).
  std::size_t key_end() const { return key_end_; }
  std::string_view text() const { return text_; }
  // 1-based line and byte column of the byte before offset `end`.
  std::pair<std::uint32_t, std::uint32_t> position_of(std::size_t end) const;

  // Fast path for byte lists: a JSON array of integers 0..255 appended to out.
  void read_u8_array(std::vector<std::uint8_t>& out);

  // Integer reading with range check (expected: "u8", "i32", ...).
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  double read_double(std::string_view expected);

private:
  int skip_ws();  // next byte or -1 at end, not consumed
  void enter();
  void leave() { --depth_; }
  void parse_string_into(std::string& scratch, std::string_view& out);
  Number parse_number();
  void expect_ident(std::string_view rest);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  bool colon_pending_ = false;
  int depth_ = 0;
  std::array<bool, kMaxDepth + 2> first_{};
  std::string scratch_;
};

// ---------------------------------------------------------------- records

enum class Unknown { Refuse, Skip };

template <class T>
struct Schema;  // specialize per record type

template <class T>
concept HasSchema = requires { Schema<T>::name; Schema<T>::fields(); };

template <class T>
struct Value;  // value readers per type

template <class T>
void read_value(Reader& r, T& out) {
  Value<T>::read(r, out);
}

template <class T>
struct FieldDef {
  using Record = T;
  enum class Presence { Required, Optional, Default };
  std::string_view key;
  std::vector<std::string_view> aliases;
  bool aliases_first_ = false;
  Presence presence = Presence::Required;
  bool seq_required_ = false;
  std::function<void(Reader&, T&)> read;   // reads a present value (null included)
  std::function<void(T&)> absent;          // applied when absent (may be empty)

  // A second name; a key given under two of its names is a duplicate.
  FieldDef&& alias(std::string_view a) && {
    aliases.push_back(a);
    return std::move(*this);
  }
  // The aliases come before the key in the unknown-field message.
  FieldDef&& aliases_first() && {
    aliases_first_ = true;
    return std::move(*this);
  }
  // In positional form this value cannot be left off (null still allowed).
  FieldDef&& seq_required() && {
    seq_required_ = true;
    return std::move(*this);
  }
  bool required_in_seq() const { return presence == Presence::Required || seq_required_; }
};

namespace detail {
template <class X>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <class X>
struct Unwrap {
  using type = X;
};
template <class X>
struct Unwrap<std::optional<X>> {
  using type = X;
};

// A FieldDef whose value reader can be replaced with .with(fn).
template <class T, class M>
struct Member : FieldDef<T> {
  M T::*member = nullptr;
  using ValueT = typename Unwrap<M>::type;

  Member&& alias(std::string_view a) && {
    this->aliases.push_back(a);
    return std::move(*this);
  }
  Member&& aliases_first() && {
    this->aliases_first_ = true;
    return std::move(*this);
  }
  Member&& seq_required() && {
    this->seq_required_ = true;
    return std::move(*this);
  }
  // Reads the value with fn(Reader&, ValueT&) instead of the type's reader
  // (for an optional member: only non-null values reach fn).
  template <class F>
  Member&& with(F fn) && {
    auto m = member;
    if constexpr (IsOptional<M>::value) {
      this->read = [m, fn](Reader& r, T& rec) {
        if (r.take_null()) {
          (rec.*m).reset();
          return;
        }
        ValueT v{};
        fn(r, v);
        rec.*m = std::move(v);
      };
    } else {
      this->read = [m, fn](Reader& r, T& rec) { fn(r, rec.*m); };
    }
    return std::move(*this);
  }
};

template <class T, class M>
Member<T, M> make_member(std::string_view key, M T::*m, typename FieldDef<T>::Presence p) {
  Member<T, M> f;
  f.key = key;
  f.member = m;
  f.presence = p;
  f.read = [m](Reader& r, T& rec) { read_value(r, rec.*m); };
  return f;
}
}  // namespace detail

// A key that must be given (missing: "missing field `key`").
template <class T, class M>
detail::Member<T, M> req(std::string_view key, M T::*m) {
  return detail::make_member(key, m, FieldDef<T>::Presence::Required);
}
// An optional key (std::optional member): absent and null are none.
template <class T, class M>
detail::Member<T, M> opt(std::string_view key, M T::*m) {
  static_assert(detail::IsOptional<M>::value, "opt() needs a std::optional member");
  return detail::make_member(key, m, FieldDef<T>::Presence::Optional);
}
// A key with a default: absent keeps the member's initial value (or sets
// `value` when given); null is refused like any other wrong kind.
template <class T, class M>
detail::Member<T, M> def(std::string_view key, M T::*m) {
  return detail::make_member(key, m, FieldDef<T>::Presence::Default);
}
template <class T, class M, class V>
detail::Member<T, M> def(std::string_view key, M T::*m, V value) {
  auto f = detail::make_member(key, m, FieldDef<T>::Presence::Default);
  f.absent = [m, value](T& rec) { rec.*m = value; };
  return f;
}
// A key read by a hand-written reader fn(Reader&, T& record).
template <class T, class F>
FieldDef<T> custom(std::string_view key, typename FieldDef<T>::Presence presence, F fn) {
  FieldDef<T> f;
  f.key = key;
  f.presence = presence;
  f.read = [fn](Reader& r, T& rec) { fn(r, rec); };
  return f;
}

// The record's fields in declared order (req / opt / def / custom).
template <class First, class... Rest>
auto fields(First&& first, Rest&&... rest) {
  using T = typename std::decay_t<First>::Record;
  std::vector<FieldDef<T>> out;
  out.reserve(1 + sizeof...(Rest));
  out.push_back(static_cast<FieldDef<T>&&>(std::move(first)));
  (out.push_back(static_cast<FieldDef<T>&&>(std::move(rest))), ...);
  return out;
}

namespace detail {
// Type-independent part of a record description.
struct RecordShape {
  std::string name;              // "struct RawCell"
  std::string seq_expected;      // "struct RawCell with 17 elements"
  std::string unknown_expected;  // "one of `a`, `b`" / "`a` or `b`" / "`a`"
  Unknown unknown = Unknown::Skip;
  bool positional = true;
  // Per name (key or alias): the field index.
  std::vector<std::pair<std::string_view, std::size_t>> names;
  std::vector<std::string_view> keys;

  void build(std::string_view rec_name, Unknown u, bool pos, std::size_t nfields,
             const std::vector<std::vector<std::string_view>>& names_in_message);
  int find(std::string_view key) const {
    for (const auto& [n, i] : names)
      if (n == key) return static_cast<int>(i);
    return -1;
  }
};

[[noreturn]] void throw_duplicate(const Reader& r, std::string_view key);
[[noreturn]] void throw_unknown(const Reader& r, std::string_view key, const RecordShape& s);
[[noreturn]] void throw_missing(const Reader& r, std::string_view key);

template <class T>
struct RecordInfo {
  RecordShape shape;
  std::vector<FieldDef<T>> fields;

  static const RecordInfo& get() {
    static const RecordInfo info = [] {
      RecordInfo ri;
      ri.fields = Schema<T>::fields();
      Unknown u = Unknown::Skip;
      if constexpr (requires { Schema<T>::unknown; }) u = Schema<T>::unknown;
      bool pos = true;
      if constexpr (requires { Schema<T>::positional; }) pos = Schema<T>::positional;
      std::vector<std::vector<std::string_view>> nm;
      for (const auto& f : ri.fields) {
        std::vector<std::string_view> v;
        if (!f.aliases_first_) v.push_back(f.key);
        v.insert(v.end(), f.aliases.begin(), f.aliases.end());
        if (f.aliases_first_) v.push_back(f.key);
        nm.push_back(std::move(v));
      }
      ri.shape.build(Schema<T>::name, u, pos, ri.fields.size(), nm);
      return ri;
    }();
    return info;
  }
};

template <class T>
void read_record(Reader& r, T& out) {
  const auto& info = RecordInfo<T>::get();
  const auto& shape = info.shape;
  const std::size_t n = info.fields.size();
  Kind k = r.peek();
  if (k == Kind::Object) {
    r.begin_object();
    std::uint64_t seen = 0;
    std::string_view key;
    while (r.next_key(key)) {
      int idx = shape.find(key);
      if (idx < 0) {
        if (shape.unknown == Unknown::Refuse) throw_unknown(r, key, shape);
        r.skip();
        continue;
      }
      std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) throw_duplicate(r, info.fields[idx].key);
      seen |= bit;
      try {
        info.fields[idx].read(r, out);
      } catch (ReadError& e) {
        e.add_outer_key(info.fields[idx].key);
        throw;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (seen & (std::uint64_t{1} << i)) continue;
      const auto& f = info.fields[i];
      if (f.presence == FieldDef<T>::Presence::Required) throw_missing(r, f.key);
      if (f.absent) f.absent(out);
    }
    return;
  }
  if (k == Kind::Array && shape.positional) {
    r.begin_array();
    std::size_t i = 0;
    for (; i < n; ++i) {
      if (!r.next_element()) break;
      try {
        info.fields[i].read(r, out);
      } catch (ReadError& e) {
        e.add_outer_key(info.fields[i].key);
        throw;
      }
    }
    if (i < n) {
      // The closing bracket was consumed: the remaining values are absent.
      for (std::size_t j = i; j < n; ++j)
        if (info.fields[j].required_in_seq()) r.invalid_length(j, shape.seq_expected);
      for (std::size_t j = i; j < n; ++j)
        if (info.fields[j].absent) info.fields[j].absent(out);
      return;
    }
    r.end_array();
    return;
  }
  r.invalid_type(shape.name);
}
}  // namespace detail

// ---------------------------------------------------------------- value readers

template <class T>
  requires HasSchema<T>
struct Value<T> {
  static void read(Reader& r, T& out) { detail::read_record(r, out); }
};

template <>
struct Value<bool> {
  static void read(Reader& r, bool& out) { out = r.read_bool(); }
};

namespace detail {
template <class I>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_unsigned_v<I>) return sizeof(I) == 8 ? "u64" : "u32";
  else return sizeof(I) == 8 ? "i64" : "i32";
}
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Value<I> {
  static void read(Reader& r, I& out) {
    if constexpr (std::is_unsigned_v<I>)
      out = static_cast<I>(r.read_unsigned(std::numeric_limits<I>::max(), detail::int_name<I>()));
    else
      out = static_cast<I>(r.read_signed(std::numeric_limits<I>::min(),
                                         std::numeric_limits<I>::max(), detail::int_name<I>()));
  }
};

template <>
struct Value<double> {
  static void read(Reader& r, double& out) { out = r.read_double("f64"); }
};
template <>
struct Value<float> {
  static void read(Reader& r, float& out) { out = static_cast<float>(r.read_double("f32")); }
};

template <>
struct Value<std::string> {
  static void read(Reader& r, std::string& out) {
    if (r.peek() != Kind::String) r.invalid_type("a string");
    out = r.read_string();
  }
};

template <>
struct Value<nlohmann::json> {
  static void read(Reader& r, nlohmann::json& out) { r.read_json(out); }
};

template <>
struct Value<RawJson> {
  static void read(Reader& r, RawJson& out);
};

template <class X>
struct Value<std::optional<X>> {
  static void read(Reader& r, std::optional<X>& out) {
    if (r.take_null()) {
      out.reset();
      return;
    }
    X v{};
    read_value(r, v);
    out = std::move(v);
  }
};

template <class X>
struct Value<std::vector<X>> {
  static void read(Reader& r, std::vector<X>& out) {
    out.clear();
    if (r.peek() != Kind::Array) r.invalid_type("a sequence");
    if constexpr (std::is_same_v<X, std::uint8_t>) {
      r.read_u8_array(out);
    } else {
      r.begin_array();
      while (r.next_element()) {
        out.emplace_back();
        try {
          read_value(r, out.back());
        } catch (ReadError& e) {
          e.add_outer_index(out.size() - 1);
          throw;
        }
      }
    }
  }
};

namespace detail {
std::string length_text(const char* what, std::size_t n);  // "an array of length 3"
}

template <class X, std::size_t N>
struct Value<std::array<X, N>> {
  static void read(Reader& r, std::array<X, N>& out) {
    static const std::string expected = detail::length_text("an array of length ", N);
    if (r.peek() != Kind::Array) r.invalid_type(expected);
    r.begin_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (!r.next_element()) r.invalid_length(i, expected);
      try {
        read_value(r, out[i]);
      } catch (ReadError& e) {
        e.add_outer_index(i);
        throw;
      }
    }
    r.end_array();
  }
};

namespace detail {
template <class Tup, std::size_t... I>
void read_tuple(Reader& r, Tup& t, const std::string& expected, std::index_sequence<I...>) {
  (
      [&] {
        if (!r.next_element()) r.invalid_length(I, expected);
        try {
          read_value(r, std::get<I>(t));
        } catch (ReadError& e) {
          e.add_outer_index(I);
          throw;
        }
      }(),
      ...);
}
}  // namespace detail

template <class A, class B>
struct Value<std::pair<A, B>> {
  static void read(Reader& r, std::pair<A, B>& out) {
    static const std::string expected = "a tuple of size 2";
    if (r.peek() != Kind::Array) r.invalid_type(expected);
    r.begin_array();
    detail::read_tuple(r, out, expected, std::make_index_sequence<2>{});
    r.end_array();
  }
};

template <class... X>
struct Value<std::tuple<X...>> {
  static void read(Reader& r, std::tuple<X...>& out) {
    static const std::string expected = detail::length_text("a tuple of size ", sizeof...(X));
    if (r.peek() != Kind::Array) r.invalid_type(expected);
    r.begin_array();
    detail::read_tuple(r, out, expected, std::index_sequence_for<X...>{});
    r.end_array();
  }
};

template <class X>
struct Value<std::map<std::string, X>> {
  static void read(Reader& r, std::map<std::string, X>& out) {
    out.clear();
    if (r.peek() != Kind::Object) r.invalid_type("a map");
    r.begin_object();
    std::string_view key;
    while (r.next_key(key)) {
      std::string k(key);
      X v{};
      read_value(r, v);
      out.insert_or_assign(std::move(k), std::move(v));
    }
  }
};

// ---------------------------------------------------------------- entry points

// Reads one whole text as T; only white space may follow the value.
template <class T>
T read(std::string_view text) {
  Reader r(text);
  T out{};
  read_value(r, out);
  r.finish();
  return out;
}

template <class T>
void read_into(Reader& r, T& out) {
  read_value(r, out);
}

// Reads an already parsed value as T (its compact text, keys in byte order).
// Errors carry no position: message() is the bare message.
template <class T>
T from_value(const nlohmann::json& value);

namespace detail {
std::string dump_for_read(const nlohmann::json& value);
}

template <class T>
T from_value(const nlohmann::json& value) {
  std::string text = detail::dump_for_read(value);
  try {
    return read<T>(text);
  } catch (const ReadError& e) {
    if (e.fault() != ReadError::Fault::Other) throw ReadError(e.fault(), e.expected(), e.bare());
    throw ReadError(e.bare());
  }
}

// ---------------------------------------------------------------- generic parse

// Deepest nesting of arrays and objects in text (brackets inside strings do not
// count; the text need not be valid JSON).
std::size_t nesting_depth(std::string_view text);
inline bool nests_too_deep(std::string_view text) { return nesting_depth(text) > kMaxDepth; }

// The size of a JSON text, counted in one pass over its bytes without
// building anything (the text need not be valid JSON): `values` is at least
// the number of values it holds (its commas and opening brackets outside
// strings, and one), and for a text that is an array `items` is the number
// of its elements.
struct TextSize {
  std::size_t values = 0;
  bool array = false;
  std::size_t items = 0;
};
TextSize text_size(std::string_view text);

// Whether parse_generic would read the text, checked without building the
// value.
bool reads_as_json(std::string_view text);

// A generic value parsed from text that comes from a file, a database row or
// a peer: nlohmann's parse without exceptions, but a text whose arrays and
// objects nest deeper than kMaxDepth (the strict reader's limit) is refused
// before parsing, like text that is no JSON. Either way the result is a
// discarded value (is_discarded()).
nlohmann::json parse_generic(std::string_view text);

}  // namespace tavik::json
