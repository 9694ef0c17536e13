/*
 * Writes one JSON object straight into a json::Writer that the caller owns. Construction opens the
 * object, each chained call writes a key and then its value, and end() closes it. Nothing is
 * buffered, sorted or compared here, so the keys come out in call order and end() has to be the
 * last call.
 */
#pragma once
// Writing typed records: the fields in the order they are given.
//
//   json::Writer w;
//   Record(w).text("id", e.id).u32("width", e.width).opt_text("rgb", e.rgb).end();
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_write.hpp"

namespace tavik::commands {

class Record {
public:
  explicit Record(json::Writer& w) : w_(w) { w_.begin_object(); }

  Record& text(std::string_view key, std::string_view v) {
    w_.key(key);
    w_.value(v);
    return *this;
  }
  // An empty optional still writes its key, with null as the value, so the set of keys does not
  // depend on the data.
  Record& opt_text(std::string_view key, const std::optional<std::string>& v) {
    w_.key(key);
    if (v) w_.value(std::string_view(*v));
    else w_.null();
    return *this;
  }
  Record& u64(std::string_view key, std::uint64_t v) {
    w_.key(key);
    w_.value(v);
    return *this;
  }
  Record& u32(std::string_view key, std::uint32_t v) { return u64(key, v); }
  Record& opt_u32(std::string_view key, const std::optional<std::uint32_t>& v) {
    w_.key(key);
    if (v) w_.value(std::uint64_t{*v});
    else w_.null();
    return *this;
  }
  Record& i64(std::string_view key, std::int64_t v) {
    w_.key(key);
    w_.value(v);
    return *this;
  }
  Record& boolean(std::string_view key, bool v) {
    w_.key(key);
    w_.value(v);
    return *this;
  }
  Record& f32(std::string_view key, float v) {
    w_.key(key);
    w_.value_f32(v);
    return *this;
  }
  Record& strings(std::string_view key, const std::vector<std::string>& list) {
    w_.key(key);
    w_.begin_array();
    for (const auto& s : list) w_.value(std::string_view(s));
    w_.end_array();
    return *this;
  }
  void end() { w_.end_object(); }

private:
  // Held by reference, so the writer must outlive the record.
  json::Writer& w_;
};

}  // namespace tavik::commands
