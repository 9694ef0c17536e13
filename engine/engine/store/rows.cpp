// Row operations of devices, elements, instances, object levels, resources,
// assets, publish profiles and publish versions.
#include <algorithm>

#include "common/fs.hpp"
#include "engine/engine/store/internal.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/query.hpp"
#include "engine/engine/store/sql.hpp"

namespace tavik::store {

using query::collect;
using query::first;
using query::run;

namespace {

// Keeps the low 32 bits without an error: -1 becomes 4294967295 and 4294967296 becomes 0. Range
// checks, where wanted, have to come before this call.
std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)); }
// The way back into SQLite's signed 64-bit integers; each 32-bit value fits, so nothing written
// through it turns negative.
std::int64_t wide(std::uint32_t v) { return static_cast<std::int64_t>(v); }

std::uint32_t req_u32(const Statement& r, const char* col) { return low32(r.req_int(col)); }
// Gives `fallback` when the column yields no integer, while a stored 0 stays 0.
std::uint32_t u32_or(const Statement& r, const char* col, std::uint32_t fallback) {
  auto v = r.integer(col);
  return v ? low32(*v) : fallback;
}
std::optional<std::uint32_t> opt_u32(const Statement& r, const char* col) {
  auto v = r.opt_int(col);
  if (!v) return std::nullopt;
  return low32(*v);
}

// An absent value is bound as NULL and not as 0, so that opt_u32 can tell the two apart when the
// row is read back.
void bind_opt_u32(Statement& st, int i, const std::optional<std::uint32_t>& v) {
  if (v)
    st.bind(i, wide(*v));
  else
    st.bind_null(i);
}

// ---- devices ----

constexpr const char* kDeviceCols =
    "id,name,model,channels_per_unit,dmx_outputs,dmx_inputs,max_units_per_output,tile_count,port,protocol,"
    "dmx,pixel_order,ip,physical_spec,kind,tx_ip,rx_ip,universe_base,numbering_rule,ports,boxes,screens,"
    "judge_window_frames";

// Columns are read by name, so their order in kDeviceCols is free, but each name read here must be
// in that list. A new device field needs the list, this function and the three parts of
// upsert_device: columns, bindings and update clause.
Device device_from_row(const Statement& r) {
  Device d;
  d.id = r.req_text("id");
  d.name = r.req_text("name");
  d.model = r.req_text("model");
  d.channels_per_unit = req_u32(r, "channels_per_unit");
  d.dmx_outputs = req_u32(r, "dmx_outputs");
  d.dmx_inputs = req_u32(r, "dmx_inputs");
  d.max_units_per_output = req_u32(r, "max_units_per_output");
  d.tile_count = u32_or(r, "tile_count", 0);
  // The same 6000 that upsert_device stores for a port of 0. The defaults for kind and
  // numbering_rule are also kept in both places and have to change together.
  d.port = u32_or(r, "port", 6000);
  d.protocol = r.req_text("protocol");
  d.dmx = r.opt_text("dmx");
  d.pixel_order = r.opt_text("pixel_order");
  d.ip = r.opt_text("ip");
  d.physical_spec = r.opt_text("physical_spec");
  d.kind = r.text("kind").value_or("hardware");
  d.tx_ip = r.opt_text("tx_ip");
  d.rx_ip = r.opt_text("rx_ip");
  d.universe_base = u32_or(r, "universe_base", 0);
  d.numbering_rule = r.text("numbering_rule").value_or("continuous");
  d.ports = r.opt_text("ports");
  d.boxes = r.opt_text("boxes");
  d.screens = r.opt_text("screens");
  // This default serves rows without a readable value. A stored 0 is kept as 0, and the upper
  // bound of 60 is applied when writing, not here.
  d.judge_window_frames = u32_or(r, "judge_window_frames", 6);
  return d;
}

// ---- elements and instances ----

constexpr const char* kElementCols =
    "id,name,category,width,height,points,color_mode,functional_index,rgb,capability_type,\n"
    "sound_resource_id,sound_gain";

// Reads the columns of kElementCols by name; list_elements_with_scope adds scope to the same list
// and reads it separately, so Element itself carries no scope.
Element element_from_row(const Statement& r) {
  Element e;
  e.id = r.req_text("id");
  e.name = r.req_text("name");
  e.category = r.req_text("category");
  e.width = req_u32(r, "width");
  e.height = req_u32(r, "height");
  e.points = r.req_text("points");
  e.color_mode = r.req_text("color_mode");
  e.functional_index = opt_u32(r, "functional_index");
  e.rgb = r.opt_text("rgb");
  e.capability_type = r.opt_text("capability_type");
  e.sound_resource_id = r.opt_text("sound_resource_id");
  auto g = r.real("sound_gain");
  // A row without a gain plays as 1.0; a stored 0.0 is a value of its own and is kept.
  e.sound_gain = g ? static_cast<float>(*g) : 1.0f;
  return e;
}

// Shared by list_instances and the joined rows of kLinkRows, so both queries have to offer columns
// under exactly these names.
Instance instance_from_row(const Statement& r) {
  Instance i;
  i.id = r.req_text("id");
  i.object_id = r.req_text("object_id");
  i.canvas_id = r.req_text("canvas_id");
  i.element_id = r.req_text("element_id");
  i.pos_x = req_u32(r, "pos_x");
  i.pos_y = req_u32(r, "pos_y");
  i.color_mode = r.req_text("color_mode");
  i.functional_index = opt_u32(r, "functional_index");
  i.rgb = r.opt_text("rgb");
  // Any number but 0 counts as visible; bind_instance writes just 1 or 0.
  i.visible = r.req_int("visible") != 0;
  return i;
}

// ---- publish ----

constexpr const char* kProfileCols =
    "id,name,canvas_id,device_id,layout,universe_ranges,channel_base,step_channel_base,tx_target_ip,tx_port,"
    "rx_listen_ip,rx_port,topology_mode,numbering_rule";

// Reads each column of kProfileCols as required, with no fallbacks, unlike the version rows below.
// The same list also names the columns of upsert_profile's insert, where its order does matter.
PublishProfile profile_from_row(const Statement& r) {
  PublishProfile p;
  p.id = r.req_text("id");
  p.name = r.req_text("name");
  p.canvas_id = r.req_text("canvas_id");
  p.device_id = r.req_text("device_id");
  p.layout = r.req_text("layout");
  p.universe_ranges = r.req_text("universe_ranges");
  p.channel_base = req_u32(r, "channel_base");
  p.step_channel_base = req_u32(r, "step_channel_base");
  p.tx_target_ip = r.req_text("tx_target_ip");
  p.tx_port = req_u32(r, "tx_port");
  p.rx_listen_ip = r.req_text("rx_listen_ip");
  p.rx_port = req_u32(r, "rx_port");
  p.topology_mode = r.req_text("topology_mode");
  p.numbering_rule = r.req_text("numbering_rule");
  return p;
}

// Ends after the table name with a space, so that each caller can append its own WHERE clause
// directly.
constexpr const char* kVersionSelect =
    "SELECT id,profile_id,version,artifact_path,bytes,tile_count,universe_count,level_count,note,created_at,sha256 "
    "FROM publish_versions ";

// Reads leniently: a text that cannot be read becomes empty and a number becomes 0, so one poor
// row does not make a whole version list fail.
PublishVersion version_from_row(const Statement& r) {
  PublishVersion v;
  v.id = r.text("id").value_or("");
  v.profile_id = r.text("profile_id").value_or("");
  v.version = r.text("version").value_or("");
  v.artifact_path = r.text("artifact_path").value_or("");
  v.bytes = r.integer("bytes").value_or(0);
  v.tile_count = u32_or(r, "tile_count", 0);
  v.universe_count = u32_or(r, "universe_count", 0);
  v.level_count = u32_or(r, "level_count", 0);
  v.note = r.text("note");  // NULL or unreadable: absent
  v.created_at = r.text("created_at").value_or("");
  v.sha256 = r.text("sha256");  // NULL (an earlier build's row) or unreadable: absent
  return v;
}

}  // namespace

// ---- devices ----

void upsert_device(Pool& pool, const Device& d) {
  auto c = pool.acquire();
  // The column order here is not that of kDeviceCols: protocol is ninth and port twenty-second.
  // The bindings below follow this statement. The update clause leaves scope out, so saving an
  // existing device keeps what set_device_scope stored.
  auto st = c->reuse(
      "INSERT INTO devices (id,name,model,channels_per_unit,dmx_outputs,dmx_inputs,max_units_per_output,"
      "tile_count,protocol,dmx,pixel_order,ip,physical_spec,kind,tx_ip,rx_ip,universe_base,numbering_rule,"
      "ports,boxes,screens,port,judge_window_frames) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name, model=excluded.model, "
      "channels_per_unit=excluded.channels_per_unit, dmx_outputs=excluded.dmx_outputs, "
      "dmx_inputs=excluded.dmx_inputs, max_units_per_output=excluded.max_units_per_output, "
      "tile_count=excluded.tile_count, protocol=excluded.protocol, dmx=excluded.dmx, "
      "pixel_order=excluded.pixel_order, ip=excluded.ip, physical_spec=excluded.physical_spec, "
      "kind=excluded.kind, tx_ip=excluded.tx_ip, rx_ip=excluded.rx_ip, universe_base=excluded.universe_base, "
      "numbering_rule=excluded.numbering_rule, ports=excluded.ports, boxes=excluded.boxes, "
      "screens=excluded.screens, port=excluded.port, judge_window_frames=excluded.judge_window_frames, "
      "updated_at=datetime('now')");
  st->bind(1, d.id).bind(2, d.name).bind(3, d.model);
  st->bind(4, wide(d.channels_per_unit)).bind(5, wide(d.dmx_outputs)).bind(6, wide(d.dmx_inputs));
  st->bind(7, wide(d.max_units_per_output)).bind(8, wide(d.tile_count)).bind(9, d.protocol);
  st->bind(10, d.dmx).bind(11, d.pixel_order).bind(12, d.ip).bind(13, d.physical_spec);
  // An empty kind is stored as the default word, so a device made without one reads back as
  // "hardware" and not as an empty text.
  st->bind(14, d.kind.empty() ? std::string("hardware") : d.kind);
  st->bind(15, d.tx_ip).bind(16, d.rx_ip).bind(17, wide(d.universe_base));
  st->bind(18, d.numbering_rule.empty() ? std::string("continuous") : d.numbering_rule);
  st->bind(19, d.ports).bind(20, d.boxes).bind(21, d.screens);
  // Port 0 means not set and is stored as 6000; other values go in unchanged.
  st->bind(22, wide(d.port == 0 ? 6000u : d.port));
  // Capped at 60 on the way in: 75 is stored as 60, while 6 and 0 stay as they are.
  st->bind(23, wide(std::min<std::uint32_t>(d.judge_window_frames, 60)));
  st->run();
}

std::vector<Device> list_devices(Pool& pool) {
  return collect(pool, std::string("SELECT ") + kDeviceCols + " FROM devices ORDER BY name", {}, device_from_row);
}

std::vector<std::pair<Device, std::string>> list_devices_with_scope(Pool& pool) {
  return collect(pool, std::string("SELECT ") + kDeviceCols + ",scope FROM devices ORDER BY name", {},
                 [](const Statement& r) {
                   // The device is decoded from the same row before scope is read; the extra
                   // column does not disturb it because columns are found by name.
                   Device d = device_from_row(r);
                   return std::make_pair(std::move(d), r.req_text("scope"));
                 });
}

// nullopt means that no row has this id; a row that exists but lacks a required value is a matter
// for the decoder, not an absent device.
std::optional<Device> get_device(Pool& pool, const std::string& id) {
  return first(pool, std::string("SELECT ") + kDeviceCols + " FROM devices WHERE id=?", {id}, device_from_row);
}

void delete_device(Pool& pool, const std::string& id) { run(pool, "DELETE FROM devices WHERE id = ?", {id}); }

std::optional<std::string> device_scope(Pool& pool, const std::string& id) {
  return first(pool, "SELECT scope FROM devices WHERE id = ?", {id},
               [](const Statement& r) { return r.req_text("scope"); });
}

// An id without a row changes nothing and is not reported. The two arguments are bound in the
// order of the question marks, scope first and id second.
void set_device_scope(Pool& pool, const std::string& id, const std::string& scope) {
  run(pool, "UPDATE devices SET scope = ?, updated_at = datetime('now') WHERE id = ?", {scope, id});
}

// ---- elements ----

std::vector<Element> list_elements(Pool& pool) {
  return collect(pool, std::string("SELECT ") + kElementCols + " FROM elements ORDER BY name", {},
                 element_from_row);
}

std::vector<std::pair<Element, std::string>> list_elements_with_scope(Pool& pool) {
  return collect(pool, std::string("SELECT ") + kElementCols + ",scope FROM elements ORDER BY name", {},
                 [](const Statement& r) {
                   Element e = element_from_row(r);
                   return std::make_pair(std::move(e), r.req_text("scope"));
                 });
}

void upsert_element(Pool& pool, const Element& e) {
  auto c = pool.acquire();
  // The scope column is in neither the insert nor the update clause, so a new element gets the
  // table's own value and an existing one keeps its scope; set_element_scope is the way to change
  // it.
  auto st = c->reuse(
      "INSERT INTO elements (id,name,category,width,height,points,color_mode,functional_index,rgb,"
      "capability_type,sound_resource_id,sound_gain) VALUES (?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name, category=excluded.category, width=excluded.width, "
      "height=excluded.height, points=excluded.points, color_mode=excluded.color_mode, "
      "functional_index=excluded.functional_index, rgb=excluded.rgb, capability_type=excluded.capability_type, "
      "sound_resource_id=excluded.sound_resource_id, sound_gain=excluded.sound_gain, "
      "updated_at=datetime('now')");
  st->bind(1, e.id).bind(2, e.name).bind(3, e.category).bind(4, wide(e.width)).bind(5, wide(e.height));
  st->bind(6, e.points).bind(7, e.color_mode);
  // Index 0 and no index are different: the first is stored as 0 and the second as NULL.
  bind_opt_u32(*st, 8, e.functional_index);
  st->bind(9, e.rgb).bind(10, e.capability_type).bind(11, e.sound_resource_id);
  // A float widens to double without loss, so the cast back in element_from_row gives the same
  // gain.
  st->bind(12, static_cast<double>(e.sound_gain));
  st->run();
}

void delete_element(Pool& pool, const std::string& id) { run(pool, "DELETE FROM elements WHERE id = ?", {id}); }

std::optional<std::string> element_scope(Pool& pool, const std::string& id) {
  return first(pool, "SELECT scope FROM elements WHERE id = ?", {id},
               [](const Statement& r) { return r.req_text("scope"); });
}

void set_element_scope(Pool& pool, const std::string& id, const std::string& scope) {
  run(pool, "UPDATE elements SET scope = ?, updated_at = datetime('now') WHERE id = ?", {scope, id});
}

// Changes just the sound's two columns and the time stamp, so the element's other fields need not
// be known. The gain is written whether or not a sound is given.
void set_element_sound(Pool& pool, const std::string& id, const std::optional<std::string>& sound_id,
                       float gain) {
  auto c = pool.acquire();
  auto st = c->reuse(
      "UPDATE elements SET sound_resource_id = ?, sound_gain = ?, updated_at = datetime('now')\n"
      "WHERE id = ?");
  st->bind(1, sound_id).bind(2, static_cast<double>(gain)).bind(3, id);
  st->run();
}

void rename_element(Pool& pool, const std::string& id, const std::string& name) {
  run(pool, "UPDATE elements SET name = ?, updated_at = datetime('now') WHERE id = ?", {name, id});
}

std::int64_t element_usage_count(Pool& pool, const std::string& element_id) {
  auto n = first(pool, "SELECT COUNT(*) AS n FROM instances WHERE element_id = ?", {element_id},
                 [](const Statement& r) { return r.req_int("n"); });
  // COUNT gives one row even when nothing matches, so an unused element already yields 0; the
  // fallback only covers an empty optional.
  return n.value_or(0);
}

// ---- instances and object levels ----

std::vector<Instance> list_instances(Pool& pool, const std::string& canvas_id) {
  // Takes the level's own instances and those linked to it. Testing both with OR, and not joining
  // the links, lists an instance once even if it is both. The level id is passed twice because
  // each question mark takes its own argument. The order is that of the rows in the table.
  return collect(pool,
                 "SELECT id,object_id,canvas_id,element_id,pos_x,pos_y,color_mode,functional_index,rgb,visible\n"
                 "FROM instances\n"
                 "WHERE canvas_id=?\n"
                 "OR id IN (SELECT object_id FROM object_levels WHERE canvas_id=?)\n"
                 "ORDER BY rowid",
                 {canvas_id, canvas_id}, instance_from_row);
}

// Counts just the instances whose own level this is. Those shown through object_levels are left
// out, so the number can be smaller than the length of list_instances.
std::uint64_t count_own_instances(Pool& pool, const std::string& canvas_id) {
  auto n = first(pool, "SELECT COUNT(*) AS n FROM instances WHERE canvas_id = ?", {canvas_id},
                 [](const Statement& r) { return r.req_int("n"); });
  // Clamped at 0 before the cast, since a negative number would turn into a huge unsigned one.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n.value_or(0), 0));
}

namespace {

// A new id is a plain insert. The update form makes SQLite keep a copy of
// every page the statement touches, so it runs only when the row exists (or
// the insert was skipped for another reason, which it then reports).
constexpr std::string_view kInsertInstance =
    "INSERT OR IGNORE INTO instances (id,object_id,canvas_id,element_id,pos_x,pos_y,color_mode,functional_index,"
    "rgb,visible) VALUES (?,?,?,?,?,?,?,?,?,?)";
// Has the same ten columns in the same order as kInsertInstance, because bind_instance fills both;
// a column added to one must be added to the other at the same position.
constexpr std::string_view kUpsertInstance =
    "INSERT INTO instances (id,object_id,canvas_id,element_id,pos_x,pos_y,color_mode,functional_index,rgb,"
    "visible) VALUES (?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET object_id=excluded.object_id, canvas_id=excluded.canvas_id, "
    "element_id=excluded.element_id, pos_x=excluded.pos_x, pos_y=excluded.pos_y, "
    "color_mode=excluded.color_mode, functional_index=excluded.functional_index, rgb=excluded.rgb, "
    "visible=excluded.visible, updated_at=datetime('now')";

// Binds all ten positions on each call, writing NULL for an absent value. SQLite keeps old
// bindings through a reset, so a skipped position would carry the colour or index of the row
// before into this one.
void bind_instance(Statement& st, const InstanceFields& r) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, and the writer
  // runs the same insert for row after row.
  st.reset();
  st.bind_static(1, r.id).bind_static(2, r.object_id).bind_static(3, r.canvas_id).bind_static(4, r.element_id);
  st.bind(5, r.pos_x).bind(6, r.pos_y).bind_static(7, r.color_mode);
  bind_opt_u32(st, 8, r.functional_index);
  if (r.rgb) st.bind_static(9, *r.rgb);
  else st.bind_null(9);
  st.bind(10, static_cast<std::int64_t>(r.visible ? 1 : 0));
}

}  // namespace

// Keeps one connection and the insert statement for the writer's whole life, so a long run of rows
// does not fetch them again for each. The order also matters on the way in: `insert` is made from
// `c`.
struct InstanceWriter::Held {
  explicit Held(Pool& pool) : c(pool.acquire()), insert(c->reuse(kInsertInstance)) {}
  Pool::Lease c;  // declared first: the statements are let go before it
  Connection::Reused insert;
};

InstanceWriter::InstanceWriter(Pool& pool) : held_(std::make_unique<Held>(pool)) {}

// Defined here, where Held is a complete type; the unique_ptr could not destroy it from the
// header.
InstanceWriter::~InstanceWriter() = default;

void InstanceWriter::write(const InstanceFields& row) {
  bind_instance(*held_->insert, row);
  held_->insert->run();
  // The count tells whether the insert took. A first row with id "a" gives 1 and is done; a second
  // with the same id is ignored, gives 0 and goes on to the update form. It has to be read before
  // another statement runs on this connection.
  if (held_->c->changes() > 0) return;
  // Fetched only when needed, so a writer that meets nothing but new ids never prepares it.
  auto st = held_->c->reuse(kUpsertInstance);
  bind_instance(*st, row);
  st->run();
}

void upsert_instance(Pool& pool, const Instance& i) {
  InstanceFields f;
  f.id = i.id;
  f.object_id = i.object_id;
  f.canvas_id = i.canvas_id;
  f.element_id = i.element_id;
  f.pos_x = wide(i.pos_x);
  f.pos_y = wide(i.pos_y);
  f.color_mode = i.color_mode;
  f.functional_index = i.functional_index;
  // Without a colour f.rgb stays unset, which bind_instance stores as NULL; an empty text would be
  // stored as an empty text.
  if (i.rgb) f.rgb = *i.rgb;
  f.visible = i.visible;
  // The writer is a temporary, so the connection it holds is let go at the end of this statement.
  // For many rows, one InstanceWriter kept by the caller avoids that round trip.
  InstanceWriter(pool).write(f);
}

void delete_instance(Pool& pool, const std::string& id) { run(pool, "DELETE FROM instances WHERE id=?", {id}); }

std::vector<std::string> levels_of_object(Pool& pool, const std::string& object_id) {
  return collect(pool, "SELECT canvas_id FROM object_levels WHERE object_id=? ORDER BY canvas_id", {object_id},
                 [](const Statement& r) { return r.req_text("canvas_id"); });
}

void set_object_levels(Pool& pool, const std::string& object_id, const std::vector<std::string>& canvas_ids) {
  auto c = pool.acquire();
  // One transaction: readers never see part of the new list, and a failure
  // keeps the old one.
  c->immediate([&] {
    // Runs for an empty `canvas_ids` too, which therefore leaves the object with no links at all.
    auto del = c->reuse("DELETE FROM object_levels WHERE object_id=?");
    del->bind(1, object_id);
    del->run();
    // With OR IGNORE a pair that the table's own uniqueness rule refuses is passed over, where a
    // plain insert would fail and undo the whole change.
    auto ins = c->reuse("INSERT OR IGNORE INTO object_levels(object_id, canvas_id) VALUES (?,?)");
    for (auto& cid : canvas_ids) {
      // The statement is used again for each level and has to be reset before it takes the next
      // pair.
      ins->reset();
      ins->bind(1, object_id).bind(2, cid);
      ins->run();
    }
  });
}

namespace {

// The link's own columns are renamed because the instance has an object_id and a canvas_id too,
// and instance_from_row finds its columns by name. The LEFT JOIN keeps links whose object no
// longer exists, with NULL in all instance columns.
constexpr const char* kLinkRows =
    "SELECT l.object_id AS link_object, l.canvas_id AS link_level, i.id, i.object_id, i.canvas_id,\n"
    "i.element_id, i.pos_x, i.pos_y, i.color_mode, i.functional_index, i.rgb, i.visible\n"
    "FROM object_levels l LEFT JOIN instances i ON i.id = l.object_id\n";

ObjectLink link_from_row(const Statement& r) {
  ObjectLink link;
  link.object_id = r.req_text("link_object");
  link.canvas_id = r.req_text("link_level");
  // A NULL id means that the join found no instance. Decoding must be skipped then, as
  // instance_from_row requires columns that are NULL in such a row; link.object stays empty.
  if (r.text("id")) link.object = instance_from_row(r);
  return link;
}

}  // namespace

std::vector<ObjectLink> list_object_links(Pool& pool) {
  return collect(pool, std::string(kLinkRows) + "ORDER BY l.rowid", {}, link_from_row);
}

std::vector<ObjectLink> remove_level_links_on(Connection& c, const std::string& canvas_id) {
  std::vector<ObjectLink> shown;
  {
    // The links are read before any is deleted, as the answer could not be built afterwards. The
    // inner block lets the reading statement go before the deletes run on the same table.
    auto st = c.reuse(std::string(kLinkRows) + "WHERE l.canvas_id = ? ORDER BY l.rowid");
    st->bind(1, canvas_id);
    while (st->step()) {
      ObjectLink link = link_from_row(*st);
      // A link to no object, or to one of the level's own, showed nothing of another level.
      if (link.object && link.object->canvas_id != canvas_id) shown.push_back(std::move(link));
    }
  }
  // The second statement finds the level's own objects through the instances table. If those rows
  // were deleted first, its subquery would be empty and their links to other levels would stay
  // behind.
  for (const char* sql : {"DELETE FROM object_levels WHERE canvas_id = ?",
                          "DELETE FROM object_levels WHERE object_id IN (SELECT id FROM instances WHERE canvas_id = ?)"}) {
    auto st = c.reuse(sql);
    st->bind(1, canvas_id);
    st->run();
  }
  return shown;
}

void add_object_link(Pool& pool, const std::string& object_id, const std::string& canvas_id) {
  // Adding a link that the table already holds as a unique pair is no error and leaves the old
  // row, so its place in the order of list_object_links does not change.
  run(pool, "INSERT OR IGNORE INTO object_levels(object_id, canvas_id) VALUES (?,?)", {object_id, canvas_id});
}

void remove_object_link(Pool& pool, const std::string& object_id, const std::string& canvas_id) {
  run(pool, "DELETE FROM object_levels WHERE object_id=? AND canvas_id=?", {object_id, canvas_id});
}

// ---- resources ----

Resource resource_from_row(const Statement& r) {
  // Every column has a fallback or may be absent, so a row with missing values still comes back as
  // a resource; a missing kind reads as "file".
  Resource x;
  x.id = r.text("id").value_or("");
  x.hash = r.text("hash").value_or("");
  x.kind = r.text("kind").value_or("file");
  x.name = r.text("name").value_or("");
  x.mime = r.text("mime");
  x.ext = r.text("ext");
  x.size = r.integer("size").value_or(0);
  // A negative duration becomes 0 before low32 would wrap it: -5 gives 0 and not 4294967291. NULL
  // leaves the duration absent, which is different from 0.
  if (auto d = r.integer("duration_ms")) x.duration_ms = low32(std::max<std::int64_t>(*d, 0));
  x.created_at = r.text("created_at").value_or("");
  return x;
}

constexpr const char* kResourceSelect =
    "SELECT id,hash,kind,name,mime,ext,size,duration_ms,created_at FROM resources";

std::vector<Resource> list_resources(Pool& pool) {
  return collect(pool, std::string(kResourceSelect) + "\nORDER BY kind, name", {}, resource_from_row);
}

std::optional<Resource> get_resource(Pool& pool, const std::string& id) {
  return first(pool, std::string(kResourceSelect) + " WHERE id=?", {id}, resource_from_row);
}

// Searches by content, not by id. No order is asked for, so if several rows share a hash, callers
// cannot rely on which one they get.
std::optional<Resource> find_resource_by_hash(Pool& pool, const std::string& hash) {
  return first(pool, std::string(kResourceSelect) + " WHERE hash=?", {hash}, resource_from_row);
}

void upsert_resource(Pool& pool, const Resource& x) {
  auto c = pool.acquire();
  // created_at is not among the columns: the value in `x` is not stored, and updating an existing
  // resource leaves its creation time alone.
  auto st = c->reuse(
      "INSERT INTO resources (id,hash,kind,name,mime,ext,size,duration_ms) VALUES (?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET hash=excluded.hash, kind=excluded.kind, name=excluded.name, "
      "mime=excluded.mime, ext=excluded.ext, size=excluded.size, duration_ms=excluded.duration_ms");
  st->bind(1, x.id).bind(2, x.hash).bind(3, x.kind).bind(4, x.name).bind(5, x.mime).bind(6, x.ext);
  st->bind(7, x.size);
  bind_opt_u32(*st, 8, x.duration_ms);
  st->run();
}

void delete_resource(Pool& pool, const std::string& id) { run(pool, "DELETE FROM resources WHERE id=?", {id}); }

// Accepts exactly 64 characters of 0-9 and a-f. Capital letters are refused, so one content has
// one spelling and one file name; separators and dots cannot occur in an accepted hash.
bool is_content_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  return std::all_of(hash.begin(), hash.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::optional<std::filesystem::path> resource_file(const std::filesystem::path& media_dir, std::string_view hash,
                                                   const std::optional<std::string>& ext) {
  // Hash and extension are both checked before they become part of a name, since they may come
  // from a stored row or a caller.
  if (!is_content_hash(hash)) return std::nullopt;
  std::string name(hash);
  // all_of is true for an empty text, so a missing, an empty and an all-blank extension are
  // treated alike and give the name ending in .bin.
  bool blank = !ext || std::all_of(ext->begin(), ext->end(), [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
  });
  if (blank) {
    name += ".bin";
  } else {
    // The extension is refused, not repaired: "mp3" gives the hash followed by .mp3, while "MP3",
    // "tar.gz" and "a/b" give nullopt. A dot is not allowed, so the caller passes the extension
    // without its leading one.
    bool plain = std::all_of(ext->begin(), ext->end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    });
    if (!plain) return std::nullopt;
    name += "." + *ext;
  }
  auto p = fsx::join_plain(media_dir, {name});
  if (!p || !fsx::is_within(media_dir, *p)) return std::nullopt;
  // A link at the stored name could lead a later write out of the folder.
  std::error_code ec;
  // The form with an error code does not throw. Where nothing stands at the name yet the answer is
  // no link, so the path is returned for a file still to be written; a returned path does not mean
  // that the file exists.
  if (std::filesystem::is_symlink(*p, ec)) return std::nullopt;
  return p;
}

// ---- assets ----

std::vector<std::pair<std::string, std::string>> list_assets(Pool& pool) {
  return collect(pool, "SELECT id, name FROM assets ORDER BY rowid", {}, [](const Statement& r) {
    return std::make_pair(r.text("id").value_or(""), r.text("name").value_or(""));
  });
}

std::vector<std::string> list_asset_payloads(Pool& pool) {
  auto all = collect(pool, "SELECT payload FROM assets ORDER BY rowid", {},
                     [](const Statement& r) { return r.text("payload"); });
  std::vector<std::string> out;
  // Assets without a readable payload are dropped, so this list can be shorter than list_assets
  // and the two must not be matched by position.
  for (auto& p : all)
    if (p) out.push_back(std::move(*p));
  return out;
}

std::vector<std::pair<std::string, std::string>> list_asset_payloads_with_scope(Pool& pool) {
  // Both columns are required here, so a row without a payload is not skipped as in
  // list_asset_payloads.
  return collect(pool, "SELECT payload, scope FROM assets ORDER BY rowid", {}, [](const Statement& r) {
    return std::make_pair(r.req_text("payload"), r.req_text("scope"));
  });
}

void upsert_asset(Pool& pool, const std::string& id, const std::string& name, const std::string& kind,
                  std::uint32_t width, std::uint32_t height, const std::string& payload,
                  const std::string& scope) {
  auto c = pool.acquire();
  // Unlike the device and element upserts, this one writes scope on an update too: the caller has
  // to pass the scope to keep, or the stored one is replaced.
  auto st = c->reuse(
      "INSERT INTO assets(id,name,kind,width,height,payload,scope) VALUES(?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name, kind=excluded.kind, width=excluded.width, "
      "height=excluded.height, payload=excluded.payload, scope=excluded.scope, updated_at=datetime('now')");
  st->bind(1, id).bind(2, name).bind(3, kind).bind(4, wide(width)).bind(5, wide(height));
  st->bind(6, payload).bind(7, scope);
  st->run();
}

void delete_asset(Pool& pool, const std::string& id) { run(pool, "DELETE FROM assets WHERE id = ?", {id}); }

// ---- publish profiles and versions ----

void upsert_profile(Pool& pool, const PublishProfile& p) {
  auto c = pool.acquire();
  // kProfileCols names fourteen columns, and the fourteen question marks and the bindings below
  // follow its order. A new column needs all three, the update clause and profile_from_row.
  auto st = c->reuse(std::string("INSERT INTO publish_profiles (") + kProfileCols +
                     ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                     "ON CONFLICT(id) DO UPDATE SET name=excluded.name, canvas_id=excluded.canvas_id, "
                     "device_id=excluded.device_id, layout=excluded.layout, "
                     "universe_ranges=excluded.universe_ranges, channel_base=excluded.channel_base, "
                     "step_channel_base=excluded.step_channel_base, tx_target_ip=excluded.tx_target_ip, "
                     "tx_port=excluded.tx_port, rx_listen_ip=excluded.rx_listen_ip, rx_port=excluded.rx_port, "
                     "topology_mode=excluded.topology_mode, numbering_rule=excluded.numbering_rule, "
                     "updated_at=datetime('now')");
  st->bind(1, p.id).bind(2, p.name).bind(3, p.canvas_id).bind(4, p.device_id).bind(5, p.layout);
  st->bind(6, p.universe_ranges).bind(7, wide(p.channel_base)).bind(8, wide(p.step_channel_base));
  st->bind(9, p.tx_target_ip).bind(10, wide(p.tx_port)).bind(11, p.rx_listen_ip).bind(12, wide(p.rx_port));
  st->bind(13, p.topology_mode).bind(14, p.numbering_rule);
  st->run();
}

std::vector<PublishProfile> list_profiles(Pool& pool) {
  return collect(pool, std::string("SELECT ") + kProfileCols + " FROM publish_profiles ORDER BY name", {},
                 profile_from_row);
}

std::optional<PublishProfile> get_profile(Pool& pool, const std::string& id) {
  return first(pool, std::string("SELECT ") + kProfileCols + " FROM publish_profiles WHERE id=?", {id},
               profile_from_row);
}

void delete_profile(Pool& pool, const std::string& id) {
  run(pool, "DELETE FROM publish_profiles WHERE id = ?", {id});
}

void insert_publish_version(Pool& pool, const PublishVersion& v) {
  auto c = pool.acquire();
  // There is no conflict clause, so a version that breaks one of the table's rules fails and never
  // overwrites an earlier one. created_at is not in the list, so the value in `v` is not stored.
  auto st = c->reuse(
      "INSERT INTO publish_versions (id,profile_id,version,artifact_path,bytes,tile_count,universe_count,"
      "level_count,note,sha256) VALUES (?,?,?,?,?,?,?,?,?,?)");
  st->bind(1, v.id).bind(2, v.profile_id).bind(3, v.version).bind(4, v.artifact_path).bind(5, v.bytes);
  st->bind(6, wide(v.tile_count)).bind(7, wide(v.universe_count)).bind(8, wide(v.level_count)).bind(9, v.note);
  st->bind(10, v.sha256);
  st->run();
}

std::vector<PublishVersion> list_publish_versions(Pool& pool, const std::string& profile_id,
                                                  std::uint32_t limit) {
  auto c = pool.acquire();
  // Newest first. Versions with the same created_at are ordered by rowid, so of two made within
  // one tick of the stamp the later insert normally comes first.
  auto st = c->reuse(std::string(kVersionSelect) +
                     "WHERE profile_id=? ORDER BY created_at DESC, rowid DESC LIMIT ?");
  // A limit of 0 is raised to 1, so it means neither an empty list nor one without a bound.
  st->bind(1, profile_id).bind(2, wide(std::max<std::uint32_t>(limit, 1)));
  std::vector<PublishVersion> out;
  while (st->step()) out.push_back(version_from_row(*st));
  return out;
}

std::optional<PublishVersion> latest_publish_version(Pool& pool, const std::string& profile_id) {
  // Goes through the list with a limit of 1, so that the latest version is by definition the first
  // one the list shows, ties included.
  auto v = list_publish_versions(pool, profile_id, 1);
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

std::optional<PublishVersion> get_publish_version(Pool& pool, const std::string& profile_id,
                                                  const std::string& version) {
  return first(pool, std::string(kVersionSelect) + "WHERE profile_id=? AND version=?", {profile_id, version},
               version_from_row);
}

std::optional<PublishVersion> get_publish_version_by_id(Pool& pool, const std::string& id) {
  return first(pool, std::string(kVersionSelect) + "WHERE id=?", {id}, version_from_row);
}

bool delete_publish_version(Pool& pool, const std::string& id) {
  auto c = pool.acquire();
  auto st = c->prepare("DELETE FROM publish_versions WHERE id=?");
  st.bind(1, id);
  st.run();
  // The count belongs to the connection that ran the delete, so it is read while that connection
  // is still held. False means that no row had this id.
  return c->changes() > 0;
}

bool record_publish_digest(Pool& pool, const std::string& id, const std::string& sha256) {
  auto c = pool.acquire();
  // The digest is written only where none is stored. A first call for a version returns true; a
  // second returns false and keeps the first digest. An unknown id returns false as well, so false
  // alone does not tell which it was.
  auto st = c->prepare("UPDATE publish_versions SET sha256=? WHERE id=? AND sha256 IS NULL");
  st.bind(1, sha256).bind(2, id);
  st.run();
  return c->changes() > 0;
}

}  // namespace tavik::store
