// Row operations: devices, elements, instances, object levels, resources,
// assets, publish profiles and versions.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/fs.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::store {
namespace {

using testing::exec;
using testing::scalar;
using testing::TempDir;

// Exercises the row functions of the store against a real SQLite file. Each Db opens a database in
// its own temporary directory, so tests that use it share no rows. A builder function makes a
// valid value, the test writes it through the store, reads it back and compares whole structs,
// while raw SQL through exec and scalar reaches timestamps and plants values of the wrong type.
// The member order matters: pool is opened from dir, and being declared later it is destroyed
// first, before the directory goes.
struct Db {
  TempDir dir;
  PoolPtr pool = open(dir / "data.sqlite");
  Pool& operator*() { return *pool; }
};

// The kind and numbering rule are non-empty here because the write replaces empty ones, which
// would make a comparison with the written value fail.
Device device(const std::string& id, const std::string& name = "D") {
  Device d;
  d.id = id;
  d.name = name;
  d.model = "M";
  d.channels_per_unit = 3;
  d.dmx_outputs = 4;
  d.dmx_inputs = 1;
  d.max_units_per_output = 128;
  d.protocol = "ARTNET";
  d.kind = "hardware";
  d.numbering_rule = "continuous";
  return d;
}

// ---- devices ----

TEST(StoreDevices, WriteSubstitutions) {
  // Pairs an edit made before the write with a check made on the value read back. The lambdas
  // capture nothing, so they convert to plain function pointers. The judge window is capped at 60
  // but 0 is kept, and 4294967295 must also give 60: taken as a signed 32-bit number it would be
  // -1 and slip under the cap.
  struct Case {
    const char* what;
    void (*change)(Device&);
    void (*check)(const Device&);
  } cases[] = {
      {"empty kind", [](Device& d) { d.kind = ""; }, [](const Device& d) { EXPECT_EQ(d.kind, "hardware"); }},
      {"empty numbering", [](Device& d) { d.numbering_rule = ""; },
       [](const Device& d) { EXPECT_EQ(d.numbering_rule, "continuous"); }},
      {"port 0", [](Device& d) { d.port = 0; }, [](const Device& d) { EXPECT_EQ(d.port, 6000u); }},
      {"port 7", [](Device& d) { d.port = 7; }, [](const Device& d) { EXPECT_EQ(d.port, 7u); }},
      {"judge 200", [](Device& d) { d.judge_window_frames = 200; },
       [](const Device& d) { EXPECT_EQ(d.judge_window_frames, 60u); }},
      {"judge 0", [](Device& d) { d.judge_window_frames = 0; },
       [](const Device& d) { EXPECT_EQ(d.judge_window_frames, 0u); }},
      {"judge u32 max", [](Device& d) { d.judge_window_frames = 4294967295u; },
       [](const Device& d) { EXPECT_EQ(d.judge_window_frames, 60u); }},
      {"blank kind kept", [](Device& d) { d.kind = " "; }, [](const Device& d) { EXPECT_EQ(d.kind, " "); }},
      {"empty dmx kept", [](Device& d) { d.dmx = ""; }, [](const Device& d) { EXPECT_EQ(d.dmx, ""); }},
      {"u32 max tile count", [](Device& d) { d.tile_count = 4294967295u; },
       [](const Device& d) { EXPECT_EQ(d.tile_count, 4294967295u); }},
  };
  // The cases share one database and one id, so from the second case on the write overwrites the
  // row of the case before. Each case starts from a fresh device value, so an earlier edit
  // survives only if the upsert fails to write that column.
  Db db;
  for (auto& c : cases) {
    Device d = device("d");
    c.change(d);
    upsert_device(*db, d);
    auto got = get_device(*db, "d");
    ASSERT_TRUE(got) << c.what;
    SCOPED_TRACE(c.what);
    c.check(*got);
  }
}

TEST(StoreDevices, RoundTripScopeAndCreatedAt) {
  Db db;
  Device d = device("d");
  d.tile_count = 49;
  d.port = 6454;
  d.judge_window_frames = 8;
  d.dmx = "3ch";
  d.pixel_order = "GRB";
  d.ip = "127.0.0.1";
  d.physical_spec = "x";
  d.tx_ip = "127.0.0.2";
  d.rx_ip = "127.0.0.3";
  d.universe_base = 2;
  d.ports = "[]";
  d.boxes = "[{}]";
  d.screens = "[{\"name\":\"s\"}]";
  upsert_device(*db, d);
  EXPECT_EQ(get_device(*db, "d"), d);
  EXPECT_EQ(device_scope(*db, "d"), "user");
  // Scope and created_at are not written from Device, so they are set separately to values a new
  // row would not get. The second upsert must leave both alone; an old date is needed because
  // stored times have whole seconds and a fresh stamp could equal the first one.
  set_device_scope(*db, "d", "builtin");
  exec(*db, "UPDATE devices SET created_at='2000-01-01 00:00:00'");
  d.name = "renamed";
  // An empty optional must overwrite the stored "3ch" with no value, not leave the old text in
  // place.
  d.dmx.reset();
  upsert_device(*db, d);
  EXPECT_EQ(get_device(*db, "d"), d);
  EXPECT_EQ(device_scope(*db, "d"), "builtin");
  EXPECT_EQ(scalar(*db, "SELECT created_at AS v FROM devices"), "2000-01-01 00:00:00");
  auto ws = list_devices_with_scope(*db);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].second, "builtin");
  EXPECT_EQ(ws[0].first, d);
}

TEST(StoreDevices, MissingIdsAndOrder) {
  Db db;
  EXPECT_EQ(get_device(*db, "x"), std::nullopt);
  EXPECT_EQ(device_scope(*db, "x"), std::nullopt);
  // Deleting or scoping an unknown id is silent. The scope call must not create a row either, or
  // the count of three below would be four.
  delete_device(*db, "x");
  set_device_scope(*db, "x", "user");
  // The names are sorted by byte value: B is 66, a is 97 and b is 98. That differs both from the
  // insertion order b, a, B and from a case-insensitive order, which would put a first.
  for (auto [id, name] : {std::pair{"1", "b"}, {"2", "a"}, {"3", "B"}}) upsert_device(*db, device(id, name));
  auto all = list_devices(*db);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "B");
  EXPECT_EQ(all[1].name, "a");
  EXPECT_EQ(all[2].name, "b");
  delete_device(*db, "2");
  EXPECT_EQ(list_devices(*db).size(), 2u);
}

TEST(StoreDevices, UnreadableValues) {
  Db db;
  upsert_device(*db, device("d"));
  // SQLite can keep text, reals and blobs in a numeric column, so reads have to cope with them.
  // Text in tile_count gives 0, the real 2.5 in port gives the default 6000 and not 2, and a blob
  // in judge_window_frames gives 6. An integer is accepted and cut to 32 bits, so -1 becomes
  // 4294967295.
  exec(*db, "UPDATE devices SET tile_count='abc', port=2.5, judge_window_frames=x'01', kind=x'37', "
            "numbering_rule=x'ff', universe_base=-1");
  auto d = get_device(*db, "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tile_count, 0u);
  EXPECT_EQ(d->port, 6000u);
  EXPECT_EQ(d->judge_window_frames, 6u);
  EXPECT_EQ(d->kind, "hardware");
  EXPECT_EQ(d->numbering_rule, "continuous");
  EXPECT_EQ(d->universe_base, 4294967295u);
  // This column has no fallback: an unreadable value throws, and one such row makes both list
  // functions fail as a whole instead of being skipped.
  exec(*db, "UPDATE devices SET channels_per_unit='abc'");
  EXPECT_THROW(get_device(*db, "d"), Error);
  EXPECT_THROW(list_devices(*db), Error);
  EXPECT_THROW(list_devices_with_scope(*db), Error);
  // The channel count is repaired in the same statement, so the blob in dmx is the only thing left
  // that can cause the error.
  exec(*db, "UPDATE devices SET channels_per_unit=3, dmx=x'35'");
  EXPECT_THROW(get_device(*db, "d"), Error);
}

// ---- elements ----

Element element(const std::string& id, const std::string& name = "E") {
  Element e;
  e.id = id;
  e.name = name;
  e.category = "BASIC";
  e.points = "[[0,0]]";
  e.color_mode = "FUNCTIONAL";
  return e;
}

TEST(StoreElements, RoundTripScopeAndSound) {
  Db db;
  Element e = element("e");
  e.functional_index = 4294967295u;
  e.rgb = "[1,2,3]";
  e.capability_type = "TRAP";
  // No resource with this id exists in the database and the write still succeeds, so the element's
  // sound reference is not enforced.
  e.sound_resource_id = "res_x";
  e.sound_gain = 0.25f;
  upsert_element(*db, e);
  EXPECT_EQ(list_elements(*db), std::vector<Element>{e});
  EXPECT_EQ(element_scope(*db, "e"), "user");
  set_element_scope(*db, "e", "builtin");
  exec(*db, "UPDATE elements SET created_at='2000-01-01 00:00:00'");
  upsert_element(*db, e);
  EXPECT_EQ(element_scope(*db, "e"), "builtin");
  EXPECT_EQ(scalar(*db, "SELECT created_at AS v FROM elements"), "2000-01-01 00:00:00");
  // Sets both sound fields at once: nullopt clears the stored resource id while the gain still
  // takes the new value.
  set_element_sound(*db, "e", std::nullopt, 0.5f);
  auto got = list_elements_with_scope(*db);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.sound_resource_id, std::nullopt);
  EXPECT_EQ(got[0].first.sound_gain, 0.5f);
  EXPECT_EQ(got[0].second, "builtin");
  rename_element(*db, "e", "new");
  EXPECT_EQ(list_elements(*db)[0].name, "new");
  // Ids without a row: no error, no change.
  set_element_sound(*db, "x", "r", 1.0f);
  rename_element(*db, "x", "y");
  EXPECT_EQ(element_scope(*db, "x"), std::nullopt);
  EXPECT_EQ(list_elements(*db).size(), 1u);
}

TEST(StoreElements, OrderAndUnreadableValues) {
  Db db;
  for (auto [id, name] : {std::pair{"1", "b"}, {"2", "a"}, {"3", "B"}}) upsert_element(*db, element(id, name));
  auto all = list_elements(*db);
  EXPECT_EQ(all[0].name + all[1].name + all[2].name, "Bab");
  // Row 1 is named "b" and sorts last, hence index 2. An unreadable gain falls back to 1.0,
  // whereas an unreadable width in row 2 makes the listing throw.
  exec(*db, "UPDATE elements SET sound_gain='loud' WHERE id='1'");
  EXPECT_EQ(list_elements(*db)[2].sound_gain, 1.0f);
  exec(*db, "UPDATE elements SET width='wide' WHERE id='2'");
  EXPECT_THROW(list_elements(*db), Error);
  EXPECT_THROW(list_elements_with_scope(*db), Error);
}

// ---- instances and sharing ----

struct Level : Db {
  // Creates the rows that instances refer to. Foreign keys reject an instance whose canvas or
  // element is absent, so these must be in place before a test writes one. The Db base is built
  // first, so the pool is already open.
  Level() {
    for (const char* id : {"L", "L2", "L3"}) upsert_canvas(*pool, new_canvas(id, id, "grid", 7, 7, "DIRECT"));
    upsert_element(*pool, element("e"));
  }
  // Without an explicit object the id becomes "o_" plus the instance id, so "i1" gets "o_i1". The
  // two ids therefore differ unless a test asks for something else.
  Instance inst(const std::string& id, const std::string& canvas, const std::string& object = "") {
    Instance i;
    i.id = id;
    i.object_id = object.empty() ? "o_" + id : object;
    i.canvas_id = canvas;
    i.element_id = "e";
    i.color_mode = "INHERIT";
    return i;
  }
};

TEST(StoreInstances, RoundTripAndUnreadable) {
  Level db;
  auto i = db.inst("i1", "L");
  i.pos_x = 4294967295u;
  i.pos_y = 3;
  i.functional_index = 2;
  i.rgb = "#fff";
  i.visible = false;
  upsert_instance(*db, i);
  EXPECT_EQ(list_instances(*db, "L"), std::vector<Instance>{i});
  // A stored 2 reads as true, so the flag is not tested for equality with 1.
  exec(*db, "UPDATE instances SET visible=2");
  EXPECT_TRUE(list_instances(*db, "L")[0].visible);
  exec(*db, "UPDATE instances SET pos_x=-1");
  EXPECT_EQ(list_instances(*db, "L")[0].pos_x, 4294967295u);
  exec(*db, "UPDATE instances SET pos_y='x'");
  EXPECT_THROW(list_instances(*db, "L"), Error);
}

TEST(StoreInstances, ListingWithSharedObjects) {
  Level db;
  upsert_instance(*db, db.inst("a", "L"));
  upsert_instance(*db, db.inst("b", "L2"));
  upsert_instance(*db, db.inst("c", "L2", "a"));  // object id equals a paired id: not listed
  upsert_instance(*db, db.inst("d", "L"));
  // The id given here is matched with an instance's own id, not its object id. That brings b from
  // L2 onto L, while c stays out although its object id is "a". The entry for "o_c" matches
  // nothing, because c was given the object "a" in place of the default.
  set_object_levels(*db, "b", {"L"});
  set_object_levels(*db, "a", {"L"});  // created on L and shared into L: listed once
  set_object_levels(*db, "o_c", {"L"});
  auto ids = [&] {
    std::string s;
    for (auto& i : list_instances(*db, "L")) s += i.id;
    return s;
  };
  // A shared instance takes its place by creation and is not appended after the level's own, so b
  // stands between a and d.
  EXPECT_EQ(ids(), "abd");
  // Rewriting keeps the row's place.
  auto a = db.inst("a", "L");
  a.pos_x = 9;
  upsert_instance(*db, a);
  EXPECT_EQ(ids(), "abd");
  delete_instance(*db, "b");
  EXPECT_EQ(ids(), "ad");
  // Deleting an instance leaves its sharing entries behind; they have to be cleared separately
  // with set_object_levels and an empty list.
  EXPECT_EQ(levels_of_object(*db, "b"), std::vector<std::string>{"L"});
  delete_instance(*db, "nope");
}

TEST(StoreInstances, RewritingAnIdUpdatesTheRowInPlace) {
  Level db;
  upsert_instance(*db, db.inst("a", "L"));
  upsert_instance(*db, db.inst("b", "L"));
  // With both times moved into the past, a kept created_at and a renewed updated_at can be told
  // apart even when the whole test runs within one second.
  exec(*db, "UPDATE instances SET created_at='2001-01-01 00:00:00', updated_at='2001-01-01 00:00:00'");
  // The rowid shows whether the row was updated or replaced. As b is stored after a, deleting and
  // inserting a again would give it a higher rowid.
  const std::string rowid = scalar(*db, "SELECT rowid AS v FROM instances WHERE id='a'");
  // Every field changes, the level too; the second write of the same id in a
  // row must not add a row either.
  upsert_element(*db, element("e2"));
  Instance moved = db.inst("a", "L2", "other");
  moved.element_id = "e2";
  moved.pos_x = 5;
  moved.pos_y = 6;
  moved.color_mode = "EXPLICIT";
  moved.functional_index = 3;
  moved.rgb = "#010203";
  moved.visible = false;
  for (int n = 0; n < 2; ++n) upsert_instance(*db, moved);
  EXPECT_EQ(list_instances(*db, "L2"), std::vector<Instance>{moved});
  EXPECT_EQ(list_instances(*db, "L").size(), 1u);
  EXPECT_EQ(scalar(*db, "SELECT count(*) AS v FROM instances"), "2");
  EXPECT_EQ(scalar(*db, "SELECT rowid AS v FROM instances WHERE id='a'"), rowid);
  EXPECT_EQ(scalar(*db, "SELECT created_at AS v FROM instances WHERE id='a'"), "2001-01-01 00:00:00");
  EXPECT_NE(scalar(*db, "SELECT updated_at AS v FROM instances WHERE id='a'"), "2001-01-01 00:00:00");
  // A rewrite that breaks a reference fails and changes nothing.
  Instance broken = moved;
  // The foreign key is checked on the update path too, not just for new rows.
  broken.canvas_id = "nolevel";
  EXPECT_THROW(upsert_instance(*db, broken), Error);
  EXPECT_EQ(list_instances(*db, "L2"), std::vector<Instance>{moved});
}

// The writer hands SQLite the caller's text without a copy: one buffer
// refilled for every row (as the compile does with object ids) must still
// give each row its own value, and an id already stored takes the update
// path of upsert_instance in the middle of the batch.
TEST(StoreInstances, WriterRowsFromReusedBuffers) {
  Level db;
  // This row starts on L2, so the batch must also move it to L and leave L2 empty.
  upsert_instance(*db, db.inst("b", "L2"));
  exec(*db, "UPDATE instances SET created_at='2001-01-01 00:00:00'");
  std::vector<Instance> expected;
  transaction(*db, [&] {
    // The writer lives inside the callback, so it is destroyed before transaction can finish the
    // batch.
    InstanceWriter rows(*db);
    std::string id, object_id, rgb;
    for (const char* name : {"a", "b", "c"}) {
      id.assign(name);
      object_id.assign("o_").append(id);
      rgb.assign("#").append(id);
      // The fields refer to the three buffers, so those must stay unchanged until write returns.
      InstanceFields f;
      f.id = id;
      f.object_id = object_id;
      f.canvas_id = "L";
      f.element_id = "e";
      // The character code gives each row its own position: 97, 98 and 99.
      f.pos_x = id[0];
      f.pos_y = 7;
      f.color_mode = id == "c" ? "EXPLICIT" : "INHERIT";
      // Each row leaves a different set of optional values empty. A value still bound from the row
      // before would show up, for example the functional index of b in row c, or the colour of b
      // in a later row without one.
      if (id != "a") f.rgb = rgb;
      if (id == "b") f.functional_index = 4;
      f.visible = id != "c";
      rows.write(f);
      // The expected value is built with its own strings before the buffers are overwritten. The
      // default object id from inst matches the "o_" text assembled above.
      Instance i = db.inst(id, "L");
      i.pos_x = static_cast<std::uint32_t>(id[0]);
      i.pos_y = 7;
      i.color_mode = f.color_mode;
      if (f.rgb) i.rgb = rgb;
      i.functional_index = f.functional_index;
      i.visible = f.visible;
      expected.push_back(i);
      id.assign("zzzzzzzzzzzzzzzzzzzzzzzzzzzz");  // the buffers change once the row is written
      object_id = id;
      rgb = id;
    }
  });
  auto got = list_instances(*db, "L");
  // Row b was stored before the batch and keeps its place, so the listing starts with b, while the
  // expected rows are in the order a, b, c.
  std::sort(got.begin(), got.end(), [](const Instance& x, const Instance& y) { return x.id < y.id; });
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(list_instances(*db, "L2").empty());
  EXPECT_EQ(scalar(*db, "SELECT created_at AS v FROM instances WHERE id='b'"), "2001-01-01 00:00:00");
  EXPECT_EQ(scalar(*db, "SELECT count(*) AS v FROM instances"), "3");
}

TEST(StoreInstances, SetObjectLevels) {
  Level db;
  // Repeated levels collapse into one and the list is read back sorted, so L3, L2, L3 gives L2,
  // L3. No instance with this id is needed.
  set_object_levels(*db, "o", {"L3", "L2", "L3"});
  EXPECT_EQ(levels_of_object(*db, "o"), (std::vector<std::string>{"L2", "L3"}));
  set_object_levels(*db, "o", {});
  EXPECT_TRUE(levels_of_object(*db, "o").empty());
}

TEST(StoreInstances, SetObjectLevelsKeepsTheOldListOnFailure) {
  Level db;
  set_object_levels(*db, "o", {"L2"});
  // The trigger makes the second level fail after L3 has been accepted. The replacement must be
  // all or nothing: afterwards L2 is still there and L3 is not.
  exec(*db, "CREATE TRIGGER no_bad BEFORE INSERT ON object_levels WHEN NEW.canvas_id='bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(set_object_levels(*db, "o", {"L3", "bad"}), Error);
  EXPECT_EQ(levels_of_object(*db, "o"), std::vector<std::string>{"L2"});
}

TEST(StoreInstances, ForeignKeysAndDeleteGuard) {
  Level db;
  // SQLite leaves foreign keys off by default, so this error also shows that connections from the
  // pool have them switched on.
  EXPECT_THROW(upsert_instance(*db, db.inst("x", "nolevel")), Error);
  auto bad = db.inst("y", "L");
  bad.element_id = "noelement";
  EXPECT_THROW(upsert_instance(*db, bad), Error);
  upsert_instance(*db, db.inst("i", "L"));
  EXPECT_EQ(element_usage_count(*db, "e"), 1);
  EXPECT_EQ(element_usage_count(*db, "unused"), 0);
  // An element in use cannot be deleted, and the refused call leaves its row intact. Once the last
  // instance using it is gone, the same call succeeds.
  EXPECT_THROW(delete_element(*db, "e"), Error);
  EXPECT_EQ(list_elements(*db).size(), 1u);
  delete_instance(*db, "i");
  EXPECT_EQ(element_usage_count(*db, "e"), 0);
  delete_element(*db, "e");
  EXPECT_TRUE(list_elements(*db).empty());
}

// ---- resources and assets ----

Resource resource(const std::string& id, const std::string& hash, const std::string& kind,
                  const std::string& name) {
  Resource r;
  r.id = id;
  r.hash = hash;
  r.kind = kind;
  r.name = name;
  r.mime = "audio/mpeg";
  r.ext = "mp3";
  // Larger than 4294967295, so a size passed through 32 bits anywhere on the way would not compare
  // equal.
  r.size = 5'000'000'000;
  r.duration_ms = 960;
  return r;
}

TEST(StoreResources, RoundTripOrderAndUniqueHash) {
  Db db;
  upsert_resource(*db, resource("r1", "h1", "image", "b"));
  upsert_resource(*db, resource("r2", "h2", "audio", "z"));
  upsert_resource(*db, resource("r3", "h3", "image", "a"));
  auto all = list_resources(*db);
  ASSERT_EQ(all.size(), 3u);
  // The order is by kind first and name second: the audio row leads although its name is "z", then
  // the images follow as "a" and "b".
  EXPECT_EQ(all[0].id + all[1].id + all[2].id, "r2r3r1");
  EXPECT_EQ(all[0].created_at.size(), 19u);
  auto r = get_resource(*db, "r1");
  ASSERT_TRUE(r);
  Resource want = resource("r1", "h1", "image", "b");
  // The store sets the creation time and the builder leaves it unset, so it is copied over before
  // comparing whole structs.
  want.created_at = r->created_at;
  EXPECT_EQ(*r, want);
  EXPECT_EQ(find_resource_by_hash(*db, "h2")->id, "r2");
  EXPECT_EQ(find_resource_by_hash(*db, "nope"), std::nullopt);
  EXPECT_EQ(get_resource(*db, "nope"), std::nullopt);
  // The upsert replaces a row by id only. A hash already held by another id is an error and does
  // not overwrite that row.
  EXPECT_THROW(upsert_resource(*db, resource("r9", "h1", "file", "x")), Error);
  exec(*db, "UPDATE resources SET created_at='2000-01-01 00:00:00' WHERE id='r1'");
  // The same id may change its hash, and the three cleared optionals must be stored as empty over
  // their earlier values.
  auto changed = resource("r1", "h1b", "font", "c");
  changed.mime.reset();
  changed.ext.reset();
  changed.duration_ms.reset();
  upsert_resource(*db, changed);
  changed.created_at = "2000-01-01 00:00:00";
  EXPECT_EQ(get_resource(*db, "r1"), changed);
  delete_resource(*db, "r1");
  EXPECT_EQ(get_resource(*db, "r1"), std::nullopt);
}

TEST(StoreResources, ReadFallbacks) {
  Db db;
  // Durations are read differently from the other counts: a negative value becomes 0 instead of
  // wrapping, a null stays empty, and a value too large keeps its low 32 bits, so 4294967297 gives
  // 1. An unreadable kind reads as "file" and an unreadable name as an empty string.
  exec(*db, "INSERT INTO resources(id,hash,kind,name,size,duration_ms) VALUES('a','h1',x'37','n','big',-5),"
            "('b','h2','audio','n',1,NULL),('c','h3','audio',x'ff',1,4294967297)");
  auto a = get_resource(*db, "a");
  EXPECT_EQ(a->kind, "file");
  EXPECT_EQ(a->size, 0);
  EXPECT_EQ(a->duration_ms, 0u);
  EXPECT_EQ(get_resource(*db, "b")->duration_ms, std::nullopt);
  auto c = get_resource(*db, "c");
  EXPECT_EQ(c->name, "");
  EXPECT_EQ(c->duration_ms, 1u);
}

TEST(StoreResources, StoredFilePathIsCheckedAndStaysInside) {
  TempDir d;
  // A hash must be exactly 64 lower-case hex digits, or no path is returned. The file itself need
  // not exist: the first checks get a path in an empty directory.
  const std::string h(64, 'a');
  EXPECT_EQ(resource_file(d.path(), h, std::string("mp3")), d.path() / (h + ".mp3"));
  EXPECT_EQ(resource_file(d.path(), h, std::nullopt), d.path() / (h + ".bin"));
  EXPECT_EQ(resource_file(d.path(), h, std::string("  ")), d.path() / (h + ".bin"));
  // An extension that is absent or blank becomes "bin", but one with capitals, separators, dots or
  // inner spaces is refused outright and not cleaned up.
  for (const char* ext : {"MP3", "../x", "a/b", "m p3", ".", "x\\y"})
    EXPECT_EQ(resource_file(d.path(), h, std::string(ext)), std::nullopt) << ext;
  for (std::string bad : {std::string(63, 'a'), std::string(64, 'A'), std::string(62, 'a') + "/.",
                          "../" + std::string(61, 'a'), std::string(64, 'g')})
    EXPECT_EQ(resource_file(d.path(), bad, std::string("mp3")), std::nullopt) << bad;
  // A link standing at the stored name is refused, dangling or not.
  TempDir out;
  // The target does not exist yet, so a plain existence test, which follows links, would report
  // nothing there. The link itself has to be detected.
  std::filesystem::create_symlink(out.path() / "x", d.path() / (h + ".png"));
  EXPECT_EQ(resource_file(d.path(), h, std::string("png")), std::nullopt);
  // Now the same link leads to a real file outside the directory and must still be refused.
  fsx::atomic_write(out.path() / "x", "x");
  EXPECT_EQ(resource_file(d.path(), h, std::string("png")), std::nullopt);
}

TEST(StoreAssets, RowsAndReads) {
  Db db;
  upsert_asset(*db, "b", "B", "symbol", 2, 4294967295u, "{\"b\":1}", "user");
  upsert_asset(*db, "a", "A", "symbol", 1, 1, "{\"a\":1}", "group");
  exec(*db, "UPDATE assets SET created_at='2000-01-01 00:00:00'");
  // Unlike the device and element writes, this one takes the scope as an argument and replaces the
  // stored one, so b goes from "user" to "group". The creation time is kept.
  upsert_asset(*db, "b", "B2", "symbol", 2, 2, "{\"b\":2}", "group");
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(list_assets(*db), (P{{"b", "B2"}, {"a", "A"}}));
  EXPECT_EQ(list_asset_payloads(*db), (std::vector<std::string>{"{\"b\":2}", "{\"a\":1}"}));
  EXPECT_EQ(list_asset_payloads_with_scope(*db), (P{{"{\"b\":2}", "group"}, {"{\"a\":1}", "group"}}));
  EXPECT_EQ(scalar(*db, "SELECT created_at AS v FROM assets WHERE id='b'"), "2000-01-01 00:00:00");
  EXPECT_EQ(scalar(*db, "SELECT height AS v FROM assets WHERE id='b'"), "2");
  // The three reads treat an unreadable row differently: the payload list drops it, the name list
  // keeps it with an empty name, and the list with scopes throws.
  exec(*db, "UPDATE assets SET payload=x'00', name=x'35' WHERE id='a'");
  EXPECT_EQ(list_asset_payloads(*db), std::vector<std::string>{"{\"b\":2}"});
  EXPECT_EQ(list_assets(*db), (P{{"b", "B2"}, {"a", ""}}));
  EXPECT_THROW(list_asset_payloads_with_scope(*db), Error);
  delete_asset(*db, "a");
  delete_asset(*db, "a");
  EXPECT_EQ(list_assets(*db).size(), 1u);
}

// ---- publish profiles and versions ----

PublishProfile profile(const std::string& id, const std::string& name) {
  PublishProfile p;
  p.id = id;
  p.name = name;
  // The tests that use this builder create neither this level nor this device, and the write still
  // succeeds: a profile may name rows that do not exist.
  p.canvas_id = "L";
  p.device_id = "d";
  return p;
}

TEST(StorePublish, Profiles) {
  Db db;
  auto p = profile("p", "b");
  p.channel_base = 4294967295u;
  upsert_profile(*db, p);
  upsert_profile(*db, profile("q", "a"));
  EXPECT_EQ(get_profile(*db, "p"), p);
  // Profiles are listed by name, so q, named "a", comes before p, named "b", although p was
  // written first.
  EXPECT_EQ(list_profiles(*db)[0].id, "q");
  exec(*db, "UPDATE publish_profiles SET created_at='2000-01-01 00:00:00'");
  p.tx_target_ip = "127.0.0.9";
  p.tx_port = 7000;
  upsert_profile(*db, p);
  EXPECT_EQ(get_profile(*db, "p"), p);
  EXPECT_EQ(scalar(*db, "SELECT created_at AS v FROM publish_profiles WHERE id='p'"), "2000-01-01 00:00:00");
  EXPECT_EQ(get_profile(*db, "none"), std::nullopt);
  // An unreadable port throws here, whereas the port of a device falls back to a default. The
  // delete below works by id without reading the row, so even an unreadable profile can be
  // removed.
  exec(*db, "UPDATE publish_profiles SET tx_port='x' WHERE id='p'");
  EXPECT_THROW(get_profile(*db, "p"), Error);
  EXPECT_THROW(list_profiles(*db), Error);
  delete_profile(*db, "p");
  EXPECT_EQ(list_profiles(*db).size(), 1u);
}

PublishVersion version(const std::string& id, const std::string& profile_id, const std::string& v) {
  PublishVersion x;
  x.id = id;
  x.profile_id = profile_id;
  x.version = v;
  // For profile "p" and version "1.0.0" this gives "artifacts/p/1.0.0.vrka". It is stored as text
  // only; no such file is created.
  x.artifact_path = "artifacts/" + profile_id + "/" + v + ".vrka";
  x.bytes = 123;
  x.tile_count = 49;
  x.universe_count = 1;
  x.level_count = 2;
  return x;
}

TEST(StorePublish, VersionsNewestFirst) {
  Db db;
  EXPECT_EQ(latest_publish_version(*db, "p"), std::nullopt);
  auto v1 = version("v1", "p", "1.0.0");
  v1.note = "first";
  v1.sha256 = std::string(64, 'e');
  insert_publish_version(*db, v1);
  insert_publish_version(*db, version("v2", "p", "1.0.1"));
  insert_publish_version(*db, version("v3", "p", "1.0.2"));
  // Belongs to another profile, so it must not appear in the lists for p although it was inserted
  // last.
  insert_publish_version(*db, version("w1", "q", "9.9.9"));
  auto ids = [&](std::uint32_t limit) {
    std::string s;
    for (auto& v : list_publish_versions(*db, "p", limit)) s += v.id;
    return s;
  };
  EXPECT_EQ(ids(5), "v3v2v1");  // same second: later insert first
  // A limit of 0 is treated as 1, so the newest version is still returned.
  EXPECT_EQ(ids(0), "v3");
  EXPECT_EQ(ids(2), "v3v2");
  // Creation time decides the order first and insertion order only breaks ties: v1 moves to the
  // front while v3 and v2 keep their places.
  exec(*db, "UPDATE publish_versions SET created_at='2999-01-01 00:00:00' WHERE id='v1'");
  EXPECT_EQ(ids(5), "v1v3v2");
  EXPECT_EQ(latest_publish_version(*db, "p")->id, "v1");
  EXPECT_EQ(latest_publish_version(*db, "q")->id, "w1");
  auto got = get_publish_version(*db, "p", "1.0.0");
  ASSERT_TRUE(got);
  v1.created_at = "2999-01-01 00:00:00";
  EXPECT_EQ(*got, v1);
  EXPECT_EQ(get_publish_version_by_id(*db, "v2")->version, "1.0.1");
  // The lookup needs profile and version to match together; at this point 1.0.0 exists only under
  // p.
  EXPECT_EQ(get_publish_version(*db, "q", "1.0.0"), std::nullopt);
  EXPECT_EQ(get_publish_version_by_id(*db, "v2")->note, std::nullopt);
  EXPECT_EQ(get_publish_version_by_id(*db, "v2")->sha256, std::nullopt);
  // This is a plain insert, not an upsert: a known id is refused even when the version is new.
  EXPECT_THROW(insert_publish_version(*db, version("v1", "p", "2.0.0")), Error);
  // One version of a profile is recorded once; another profile may have it.
  EXPECT_THROW(insert_publish_version(*db, version("v5", "p", "1.0.0")), Error);
  insert_publish_version(*db, version("v4", "q", "1.0.0"));
  delete_profile(*db, "p");
  // Versions outlive their profile: the three ids of two characters each are still listed.
  EXPECT_EQ(ids(9).size(), 6u);
  delete_publish_version(*db, "v4");
  delete_publish_version(*db, "v4");
  EXPECT_EQ(get_publish_version_by_id(*db, "v4"), std::nullopt);
}

TEST(StorePublish, VersionReadFallbacks) {
  Db db;
  insert_publish_version(*db, version("v", "p", "1.0.0"));
  // Numbers fall back to 0, including the real 2.5, which is not truncated to 2, while the integer
  // -1 wraps to 4294967295. Unreadable optional texts read as absent, but the required version
  // reads as an empty string. The row is fetched by id, so the damaged version column does not
  // hide it.
  exec(*db, "UPDATE publish_versions SET bytes='x', level_count=-1, tile_count=2.5, note=x'33', version=x'00', "
            "sha256=x'34'");
  auto v = get_publish_version_by_id(*db, "v");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->bytes, 0);
  EXPECT_EQ(v->level_count, 4294967295u);
  EXPECT_EQ(v->tile_count, 0u);
  EXPECT_EQ(v->note, std::nullopt);
  EXPECT_EQ(v->sha256, std::nullopt);
  EXPECT_EQ(v->version, "");
}

}  // namespace
}  // namespace tavik::store
