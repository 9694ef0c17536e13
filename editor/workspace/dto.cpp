/*
 * Turns store records into JSON and reads elements back from it. Writing has two routes:
 * json::Writer emits keys in the order of the calls, while the *_to_json functions build nlohmann
 * objects, whose keys come out sorted. Reading goes through the Schema and Value specializations:
 * a list of ElementEntry is parsed, each entry filling an ElementRow, and unwrap moves the rows
 * into store::Element. A new element field therefore has to be added to the row, its schema,
 * unwrap and both writers, in matching order where position counts.
 */
#include "editor/workspace/dto.hpp"

#include <cmath>

#include "common/json_read.hpp"
#include "common/json_write.hpp"

namespace tavik::lib {
namespace {
// The element row as the library files hold it (a type of this file, so its
// reading rules cannot meet another file's).
struct ElementRow {
  // The row has the same twelve values as store::Element, in the order that the schema below and
  // unwrap rely on.
  std::string id;
  std::string name;
  std::string category;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string points;
  std::string color_mode;
  // From here to sound_resource_id the values may be missing or null in a file, and both read as
  // nullopt.
  std::optional<std::uint32_t> functional_index;
  std::optional<std::string> rgb;
  std::optional<std::string> capability_type;
  std::optional<std::string> sound_resource_id;
  float sound_gain = 0;
};
// One entry of an "elements" list: an object, or the twelve values in order.
struct ElementEntry {
  // The wrapper gives the list entries a reader of their own, which takes both forms, while the
  // row itself keeps the ordinary record schema.
  ElementRow row;
};
}  // namespace
}  // namespace tavik::lib

namespace tavik::json {

// The order of these fields is also the file format of the list form: value i of a list goes to
// field i. Moving a line here would make existing lists load into the wrong fields, or fail on a
// type.
template <>
struct Schema<lib::ElementRow> {
  using E = lib::ElementRow;
  // This name appears in error texts such as "invalid type: integer `7`, expected struct Element",
  // so changing it changes what callers see.
  static constexpr const char* name = "struct Element";
  static auto fields() {
    return json::fields(req("id", &E::id), req("name", &E::name), req("category", &E::category),
                        req("width", &E::width), req("height", &E::height), req("points", &E::points),
                        req("color_mode", &E::color_mode),
                        opt("functional_index", &E::functional_index).seq_required(),
                        opt("rgb", &E::rgb).seq_required(),
                        opt("capability_type", &E::capability_type).seq_required(),
                        opt("sound_resource_id", &E::sound_resource_id).seq_required(),
                        req("sound_gain", &E::sound_gain));
  }
};

// Chooses the form by looking at the next value without consuming it. Both forms use the one field
// table of ElementRow, so their types and range checks agree.
template <>
struct Value<lib::ElementEntry> {
  static void read(Reader& r, lib::ElementEntry& out) {
    // Anything that is not a list goes to the record reader, including a number or a string, which
    // is why those faults are reported as a wrong type for struct Element.
    if (r.peek() != Kind::Array) {
      detail::read_record(r, out.row);
      return;
    }
    const auto& info = detail::RecordInfo<lib::ElementRow>::get();
    // The required length follows the schema, twelve at present, rather than being written out a
    // second time.
    const std::size_t n = info.fields.size();
    r.begin_array();
    for (std::size_t i = 0; i < n; ++i) {
      // When the list ends early, i equals the number of values already read: with eleven values,
      // fields 0 to 10 are filled and the error says length 11. An optional value cannot be
      // dropped from a list, even at the end; its place must hold null.
      if (!r.next_element()) r.invalid_length(i, info.shape.seq_expected);
      info.fields[i].read(r, out.row);
    }
    // This call tells whether a further value follows. If one does, the reader already stands on
    // it, so the loop below must skip before it asks again.
    if (!r.next_element()) return;
    // Counts the surplus so that the error gives the true length: for thirteen values, len starts
    // at 12, one skip makes it 13, and the loop ends. The extra values are passed over whatever
    // their type.
    std::size_t len = n;
    do {
      r.skip();
      ++len;
    } while (r.next_element());
    r.invalid_length(len, "fewer elements in array");
  }
};

// The front end's camelCase keys are separate from the snake_case keys of the files. A payload
// with "color_mode" instead of "colorMode" raises no error; the key is skipped as unknown and the
// field stays unset.
template <>
struct Schema<lib::ElementPayload> {
  using P = lib::ElementPayload;
  static constexpr const char* name = "struct ElementPayload";
  static constexpr bool positional = false;
  static auto fields() {
    return json::fields(req("id", &P::id), req("name", &P::name), opt("category", &P::category),
                        opt("width", &P::width), opt("height", &P::height), opt("points", &P::points),
                        opt("colorMode", &P::color_mode), opt("functionalIndex", &P::functional_index),
                        opt("rgb", &P::rgb), opt("capabilityType", &P::capability_type),
                        opt("soundResourceId", &P::sound_resource_id), opt("soundGain", &P::sound_gain));
  }
};

}  // namespace tavik::json

namespace tavik::lib {

namespace {

// Absent is written as null, while an empty text is written as "", so the two stay
// distinguishable. The caller has already written the key, so one value must follow in either
// case.
void opt_text(json::Writer& w, const std::optional<std::string>& v) {
  if (v)
    w.value(*v);
  else
    w.null();
}

// A stored 0 is written as 0; null stands for absence alone.
void opt_u32(json::Writer& w, const std::optional<std::uint32_t>& v) {
  if (v)
    w.value(static_cast<std::uint64_t>(*v));
  else
    w.null();
}

// A default-constructed nlohmann::json is null, so the key stays in the object even when there is
// no value.
nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// Takes the entries as an rvalue because their texts are moved out; they must not be read
// afterwards.
std::vector<store::Element> unwrap(std::vector<ElementEntry>&& entries) {
  std::vector<store::Element> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    auto& r = e.row;
    // The values are matched to store::Element by position. Several neighbours are texts, so
    // swapping two of them would still compile and silently mix up the fields.
    out.push_back(store::Element{std::move(r.id), std::move(r.name), std::move(r.category), r.width, r.height,
                                 std::move(r.points), std::move(r.color_mode), r.functional_index,
                                 std::move(r.rgb), std::move(r.capability_type), std::move(r.sound_resource_id),
                                 r.sound_gain});
  }
  return out;
}

// Gives each serialize_* function a fresh Writer and takes the finished text once body returns.
// The body has to write one complete value, closing whatever it opens.
template <class F>
std::string write_text(F&& body) {
  json::Writer w;
  body(w);
  return w.take();
}

}  // namespace

// ---- Typed writers ----

void write_resource_dto(json::Writer& w, const store::Resource& r) {
  // This record mixes in camelCase keys (durationMs, createdAt), unlike the profile below; both
  // spellings are part of the output and cannot be unified on one side alone.
  w.begin_object();
  w.key("id"); w.value(r.id);
  w.key("hash"); w.value(r.hash);
  w.key("kind"); w.value(r.kind);
  w.key("name"); w.value(r.name);
  w.key("mime"); opt_text(w, r.mime);
  w.key("ext"); opt_text(w, r.ext);
  // The size is written at its full width, so files beyond the 32-bit range keep their exact byte
  // count.
  w.key("size"); w.value(r.size);
  w.key("durationMs"); opt_u32(w, r.duration_ms);
  w.key("createdAt"); w.value(r.created_at);
  w.end_object();
}

void write_profile_dto(json::Writer& w, const store::PublishProfile& p) {
  w.begin_object();
  w.key("id"); w.value(p.id);
  w.key("name"); w.value(p.name);
  w.key("canvas_id"); w.value(p.canvas_id);
  w.key("device_id"); w.value(p.device_id);
  w.key("layout"); w.value(p.layout);
  w.key("universe_ranges"); w.value(p.universe_ranges);
  w.key("channel_base"); w.value(static_cast<std::uint64_t>(p.channel_base));
  w.key("step_channel_base"); w.value(static_cast<std::uint64_t>(p.step_channel_base));
  w.key("tx_target_ip"); w.value(p.tx_target_ip);
  w.key("tx_port"); w.value(static_cast<std::uint64_t>(p.tx_port));
  w.key("rx_listen_ip"); w.value(p.rx_listen_ip);
  w.key("rx_port"); w.value(static_cast<std::uint64_t>(p.rx_port));
  w.key("topology_mode"); w.value(p.topology_mode);
  w.key("numbering_rule"); w.value(p.numbering_rule);
  w.end_object();
}

void write_project_info(json::Writer& w, const ProjectInfoDto& info) {
  w.begin_object();
  w.key("path"); w.value(info.path);
  w.key("name"); w.value(info.name);
  w.key("is_default"); w.value(info.is_default);
  w.key("kind"); w.value(info.kind);
  w.end_object();
}

void write_merge_report(json::Writer& w, const MergeReportDto& report) {
  w.begin_object();
  w.key("added"); w.value(report.added);
  w.key("skipped"); w.value(report.skipped);
  w.key("renamed");
  w.begin_array();
  // Each rename becomes a two-item list, old name first: [["a","a_2"]]. With no renames the outer
  // list is still written, as [].
  for (const auto& [before, after] : report.renamed) {
    w.begin_array();
    w.value(before);
    w.value(after);
    w.end_array();
  }
  w.end_array();
  w.key("conflicts");
  w.begin_array();
  for (const auto& c : report.conflicts) w.value(c);
  w.end_array();
  w.end_object();
}

void write_library_import(json::Writer& w, const LibraryImportDto& dto) {
  w.begin_object();
  // The nested record goes into the same Writer right after its key, so it becomes an object
  // inside this one and not a quoted text.
  w.key("report"); write_merge_report(w, dto.report);
  // A generic value keeps its own ordering: its object keys come out sorted, even though the keys
  // around it follow the order of the calls.
  w.key("assets"); w.value(dto.assets);
  w.end_object();
}

void write_project_import(json::Writer& w, const ProjectImportDto& dto) {
  w.begin_object();
  w.key("info"); write_project_info(w, dto.info);
  w.key("report"); write_merge_report(w, dto.report);
  w.key("assets"); w.value(dto.assets);
  w.end_object();
}

std::string serialize_resource_dto(const store::Resource& r) {
  return write_text([&](json::Writer& w) { write_resource_dto(w, r); });
}
std::string serialize_profile_dto(const store::PublishProfile& p) {
  return write_text([&](json::Writer& w) { write_profile_dto(w, p); });
}
std::string serialize_project_info(const ProjectInfoDto& info) {
  return write_text([&](json::Writer& w) { write_project_info(w, info); });
}
std::string serialize_merge_report(const MergeReportDto& report) {
  return write_text([&](json::Writer& w) { write_merge_report(w, report); });
}
std::string serialize_library_import(const LibraryImportDto& dto) {
  return write_text([&](json::Writer& w) { write_library_import(w, dto); });
}
std::string serialize_project_import(const ProjectImportDto& dto) {
  return write_text([&](json::Writer& w) { write_project_import(w, dto); });
}

// ---- Elements and devices ----

nlohmann::json element_to_json(const store::Element& e) {
  // The order of these assignments has no effect on the output, since nlohmann::json sorts object
  // keys. Where the order matters, element_json_text is the one to use.
  nlohmann::json o = nlohmann::json::object();
  o["id"] = e.id;
  o["name"] = e.name;
  o["category"] = e.category;
  o["width"] = e.width;
  o["height"] = e.height;
  o["points"] = e.points;
  o["color_mode"] = e.color_mode;
  o["functional_index"] = e.functional_index ? nlohmann::json(*e.functional_index) : nlohmann::json();
  o["rgb"] = opt_json(e.rgb);
  o["capability_type"] = opt_json(e.capability_type);
  o["sound_resource_id"] = opt_json(e.sound_resource_id);
  // Widening exposes the rounding of the float: 0.8f becomes 0.800000011920929. Reading that
  // number back into a float yields 0.8f again, so a round trip loses nothing.
  const double gain = static_cast<double>(e.sound_gain);
  // Replaces NaN and infinities already in the value, so code that inspects the object sees null
  // just as the written text does.
  o["sound_gain"] = std::isfinite(gain) ? nlohmann::json(gain) : nlohmann::json();
  return o;
}

nlohmann::json element_to_json(const std::vector<store::Element>& elements) {
  // Starting from array() makes an empty input come out as []; a default-constructed value would
  // be null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : elements) list.push_back(element_to_json(e));
  return list;
}

nlohmann::json device_to_json(const store::Device& d) {
  // Uses the same snake_case keys as device_json_text, so a field added to one belongs in the
  // other too.
  nlohmann::json o = nlohmann::json::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["model"] = d.model;
  o["channels_per_unit"] = d.channels_per_unit;
  o["dmx_outputs"] = d.dmx_outputs;
  o["dmx_inputs"] = d.dmx_inputs;
  o["max_units_per_output"] = d.max_units_per_output;
  o["tile_count"] = d.tile_count;
  o["port"] = d.port;
  o["judge_window_frames"] = d.judge_window_frames;
  o["protocol"] = d.protocol;
  o["dmx"] = opt_json(d.dmx);
  o["pixel_order"] = opt_json(d.pixel_order);
  o["ip"] = opt_json(d.ip);
  o["physical_spec"] = opt_json(d.physical_spec);
  o["kind"] = d.kind;
  o["tx_ip"] = opt_json(d.tx_ip);
  o["rx_ip"] = opt_json(d.rx_ip);
  o["universe_base"] = d.universe_base;
  o["numbering_rule"] = d.numbering_rule;
  o["ports"] = opt_json(d.ports);
  o["boxes"] = opt_json(d.boxes);
  o["screens"] = opt_json(d.screens);
  return o;
}

// Two elements count as the same record when these texts are equal, so key order, null for absent
// values and number format all matter. Changing any of them makes texts built before and after the
// change differ for equal elements.
std::string element_json_text(const store::Element& e) {
  json::Writer w;
  w.begin_object();
  w.key("id"); w.value(e.id);
  w.key("name"); w.value(e.name);
  w.key("category"); w.value(e.category);
  w.key("width"); w.value(static_cast<std::uint64_t>(e.width));
  w.key("height"); w.value(static_cast<std::uint64_t>(e.height));
  w.key("points"); w.value(e.points);
  w.key("color_mode"); w.value(e.color_mode);
  w.key("functional_index"); opt_u32(w, e.functional_index);
  w.key("rgb"); opt_text(w, e.rgb);
  w.key("capability_type"); opt_text(w, e.capability_type);
  w.key("sound_resource_id"); opt_text(w, e.sound_resource_id);
  // Written as a 32-bit float, 0.8f gives 0.8 and not the widened digits. NaN and infinity both
  // give null, so the text cannot tell them apart.
  w.key("sound_gain"); w.value_f32(e.sound_gain);
  w.end_object();
  return w.take();
}

// The device counterpart of element_json_text, under the same rule: absent texts are written as
// null, never left out, so a missing ip and an empty one give different identities.
std::string device_json_text(const store::Device& d) {
  json::Writer w;
  w.begin_object();
  w.key("id"); w.value(d.id);
  w.key("name"); w.value(d.name);
  w.key("model"); w.value(d.model);
  w.key("channels_per_unit"); w.value(static_cast<std::uint64_t>(d.channels_per_unit));
  w.key("dmx_outputs"); w.value(static_cast<std::uint64_t>(d.dmx_outputs));
  w.key("dmx_inputs"); w.value(static_cast<std::uint64_t>(d.dmx_inputs));
  w.key("max_units_per_output"); w.value(static_cast<std::uint64_t>(d.max_units_per_output));
  w.key("tile_count"); w.value(static_cast<std::uint64_t>(d.tile_count));
  w.key("port"); w.value(static_cast<std::uint64_t>(d.port));
  w.key("judge_window_frames"); w.value(static_cast<std::uint64_t>(d.judge_window_frames));
  w.key("protocol"); w.value(d.protocol);
  w.key("dmx"); opt_text(w, d.dmx);
  w.key("pixel_order"); opt_text(w, d.pixel_order);
  w.key("ip"); opt_text(w, d.ip);
  w.key("physical_spec"); opt_text(w, d.physical_spec);
  w.key("kind"); w.value(d.kind);
  w.key("tx_ip"); opt_text(w, d.tx_ip);
  w.key("rx_ip"); opt_text(w, d.rx_ip);
  w.key("universe_base"); w.value(static_cast<std::uint64_t>(d.universe_base));
  w.key("numbering_rule"); w.value(d.numbering_rule);
  w.key("ports"); opt_text(w, d.ports);
  w.key("boxes"); opt_text(w, d.boxes);
  w.key("screens"); opt_text(w, d.screens);
  w.end_object();
  return w.take();
}

nlohmann::json ref_issues_to_json(const std::vector<RefIssue>& issues) {
  // In the braces below nlohmann::json sees pairs that each start with a text, and so builds an
  // object rather than a list of lists.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& i : issues)
    list.push_back(nlohmann::json{{"level", i.level}, {"code", i.code}, {"detail", i.detail}, {"file", i.file}});
  return list;
}

// The whole list is parsed before unwrap runs, so a fault in the last entry discards the earlier
// ones too.
std::vector<store::Element> deserialize_element(const nlohmann::json& value) {
  return unwrap(json::from_value<std::vector<ElementEntry>>(value));
}

// Repeated keys can be noticed here because the reader sees the raw text; an nlohmann object holds
// one value per key, so by then a repetition is gone.
std::vector<store::Element> deserialize_element_text(std::string_view text) {
  return unwrap(json::read<std::vector<ElementEntry>>(text));
}

// Fields not sent stay nullopt instead of getting a default, which lets the caller tell "not
// given" from 0 or an empty text.
ElementPayload element_payload_from_json(const nlohmann::json& value) {
  return json::from_value<ElementPayload>(value);
}

}  // namespace tavik::lib
