/*
 * Converts library documents, device records and stage text between their JSON form and typed
 * values. Library text is first parsed strictly into a generic value, from which the lists are
 * then decoded one by one, so a bad list does not cost the others. The export side blanks a
 * device's venue data, and the remapping side rewrites device ids in a stage.
 */
#include "editor/transfer/files.hpp"

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "editor/workspace/dto.hpp"
#include "engine/engine/project/library.hpp"

namespace tavik::lib {

namespace {

// The result type is whatever `decode` returns, and a missing key or a thrown error gives its
// empty value.
template <class F>
auto decode_list(const nlohmann::json& doc, const char* key, F&& decode) -> decltype(decode(doc)) {
  auto it = doc.find(key);
  if (it == doc.end()) return {};
  try {
    return decode(*it);
  } catch (const std::exception&) {
    return {};
  }
}

void read_unique_keys(json::Reader& r, nlohmann::json& out) {
  switch (r.peek()) {
    case json::Kind::Object: {
      out = nlohmann::json::object();
      r.begin_object();
      std::string_view key;
      while (r.next_key(key)) {
        std::string name(key);
        // Must come before out[name], which creates the entry. {"id":1,"id":2} fails at the second
        // "id", at whatever depth the object lies.
        if (out.contains(name)) r.fail_at(r.key_end(), "duplicate field `" + name + "`");
        read_unique_keys(r, out[name]);
      }
      return;
    }
    case json::Kind::Array:
      out = nlohmann::json::array();
      r.begin_array();
      while (r.next_element()) {
        // A placeholder is appended first so that the recursion can fill the element in place.
        out.push_back(nullptr);
        read_unique_keys(r, out.back());
      }
      return;
    default: r.read_json(out); return;
  }
}

}  // namespace

nlohmann::json read_library_text(std::string_view text) {
  json::Reader r(text);
  nlohmann::json out;
  read_unique_keys(r, out);
  r.finish();
  return out;
}

LibraryDocument read_library_document(const nlohmann::json& doc) {
  LibraryDocument out;
  if (!doc.is_object()) return out;
  out.elements = decode_list(doc, "elements", [](const nlohmann::json& v) { return deserialize_element(v); });
  out.devices = decode_list(doc, "devices", [](const nlohmann::json& v) { return library::device_from_json(v); });
  if (auto it = doc.find("assets"); it != doc.end()) out.assets = *it;
  return out;
}

std::optional<std::uint64_t> library_schema_version(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("schemaVersion");
  // 2 is accepted; -1, 2.0 and "2" give none.
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

nlohmann::json assets_value(std::string_view assets_json) {
  auto v = json::parse_generic(assets_json);
  if (v.is_discarded()) return nlohmann::json::array();
  return v;
}

nlohmann::json venue_free_device_json(const store::Device& device) {
  nlohmann::json o = device_to_json(device);
  o["ip"] = nullptr;
  o["tx_ip"] = nullptr;
  o["rx_ip"] = nullptr;
  o["ports"] = nullptr;
  if (device.boxes) {
    auto boxes = json::parse_generic(*device.boxes);
    if (boxes.is_discarded()) {
      o["boxes"] = nullptr;
    } else {
      if (boxes.is_array()) {
        for (auto& box : boxes)
          if (box.is_object()) box.erase("boxIp");
      }
      o["boxes"] = json::dump(boxes);
    }
  }
  return o;
}

std::optional<std::string> remap_device_ids(std::string_view stage_text,
                                            const std::vector<std::pair<std::string, std::string>>& renamed) {
  if (renamed.empty()) return std::nullopt;
  auto stage = json::parse_generic(stage_text);
  if (stage.is_discarded() || !stage.is_object()) return std::nullopt;
  auto ids = stage.find("deviceIds");
  if (ids == stage.end() || !ids->is_array()) return std::nullopt;
  bool changed = false;
  for (auto& id : *ids) {
    if (!id.is_string()) continue;
    const auto& text = id.get_ref<const std::string&>();
    for (const auto& [before, after] : renamed) {
      if (text == before) {
        id = after;
        changed = true;
        // Stopping here keeps renames from chaining: with pairs a to b and b to c, an entry a ends
        // as b. It is also needed because `text` refers to the string that the assignment has just
        // replaced.
        break;
      }
    }
  }
  if (!changed) return std::nullopt;
  return json::dump(stage);
}

}  // namespace tavik::lib
