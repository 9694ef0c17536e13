/*
 * Turns each level into a 64-bit fingerprint and keeps the record of the last compile, in a
 * project file and as a copy in database meta rows. For a fingerprint, the level's fields are
 * written in a fixed order as text through Debug into Stream, which hashes them as they come. The
 * record is turned into JSON by one function, whose text is both what the file holds and what the
 * record digest is taken from. Comparing those digests tells whether the file or the database is
 * the one left behind. Reading a record or a meta row yields an empty or missing result on failure
 * instead of throwing.
 */
#include "engine/engine/compile/record.hpp"

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/frame_stream.hpp"
#include "engine/engine/compile/model.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/frames.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <system_error>

// The keys named here must match those compiled_index_json writes, since its text is read back
// through this schema.
template <>
struct tavik::json::Schema<tavik::compile::CompiledIndex> {
  static constexpr const char* name = "struct CompiledIndex";
  static auto fields() {
    using tavik::compile::CompiledIndex;
    return json::fields(json::req("levels", &CompiledIndex::levels), json::def("ids", &CompiledIndex::ids));
  }
};

namespace tavik::compile {

namespace {

// The byte stream of the fingerprint.
struct Stream {
  hash::SipHasher13 h;
  std::string bytes;  // kept for tests
  // Off for an ordinary fingerprint, so that a large level is hashed without a second copy of its
  // bytes in memory.
  bool keep = false;

  void raw(std::string_view s) {
    h.write(s);
    if (keep) bytes.append(s);
  }
  // Ends the text with 0xFF, a byte that valid UTF-8 never contains, so neighbouring texts cannot
  // run together: "ab" then "c" gives other bytes than "a" then "bc".
  void text(std::string_view s) {
    raw(s);
    raw(std::string_view("\xff", 1));
  }
  // Shifts the bytes out lowest first, so the hash does not depend on the host's byte order: 8
  // becomes 08 00 00 00.
  void u32(std::uint32_t v) {
    char b[4];
    for (int k = 0; k < 4; ++k) b[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    raw(std::string_view(b, 4));
  }
  void u64(std::uint64_t v) {
    char b[8];
    for (int k = 0; k < 8; ++k) b[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    raw(std::string_view(b, 8));
  }
  // The flag in front keeps an absent text apart from an empty one: absent is eight zero bytes,
  // empty is the number 1 in eight bytes followed by the 0xFF terminator.
  void opt_text(const std::optional<std::string>& v) {
    u64(v ? 1 : 0);
    if (v) text(*v);
  }
  void opt_u32(const std::optional<std::uint32_t>& v) {
    u64(v ? 1 : 0);
    if (v) u32(*v);
  }
};

// ---- Debug text notation (fingerprint only) --------------------------------

// The text of one item of the fingerprint. A Debug made for a stream hands
// long lists over to it piece by piece (the text of a large level's objects
// runs to tens of megabytes); the stream's bytes are the same.

struct Debug {
  // With a sink, this holds only what has not been handed over yet. The caller must still pass the
  // rest to Stream::text at the end, which also writes the terminator for the whole item.
  std::string out;
  Stream* sink = nullptr;

  Debug() = default;
  explicit Debug(Stream& s) : sink(&s) {}

  // Hands the text so far to the stream once it is long enough.
  void spill() {
    // Text under 65536 bytes stays in out. Since a spill empties out, no offset into it may be
    // kept across a list item.
    if (!sink || out.size() < (64u << 10)) return;
    sink->raw(out);
    out.clear();
  }

  void str(const std::string& s) { str(std::string_view(s)); }
  void str(std::string_view s) {
    out += '"';
    // Printable ASCII other than the quote and the backslash stands as it is.
    if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; })) {
      out.append(s);
      out += '"';
      return;
    }
    std::size_t pos = 0;
    while (pos < s.size()) {
      // A run of printable ASCII that needs no escape goes in as it is.
      std::size_t plain = pos;
      while (plain < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[plain]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++plain;
      }
      if (plain != pos) {
        out.append(s.substr(pos, plain - pos));
        pos = plain;
        continue;
      }
      std::size_t start = pos;
      // Moves pos past what it read. The loop relies on this for malformed bytes too, and start
      // remembers where the character began so that its own bytes can be copied below.
      auto cp = text::next_code_point(s, pos);
      if (!cp) {
        // Malformed bytes become this escape, spelled out in ASCII, while a real U+FFFD character
        // is copied as its UTF-8 bytes, so the two stay distinct.
        out += "\\u{fffd}";
        continue;
      }
      char32_t c = *cp;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
          if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
          } else {
            out.append(s.substr(start, pos - start));
          }
      }
    }
    out += '"';
  }
  void u(std::uint64_t v) {
    const fmt::format_int t(v);
    out.append(t.data(), t.size());
  }
  void i(std::int64_t v) {
    const fmt::format_int t(v);
    out.append(t.data(), t.size());
  }
  // A shared text: the objects of one rule share theirs, so the quoted
  // form of the last one met at a place is kept there.
  struct Quoted {
    SharedText text;
    std::string quoted;
  };
  void str(const SharedText& s, Quoted& last) {
    // Compares identities, not characters. A text with a null identity never matches and is quoted
    // afresh each time.
    if (s.identity() != nullptr && s.identity() == last.text.identity()) {
      out += last.quoted;
      return;
    }
    const std::size_t start = out.size();
    str(std::string_view(s));
    last.text = s;
    // Copies from start to the end of out, so the kept form includes both quotes and can be
    // appended unchanged on the next match.
    last.quoted.assign(out, start, std::string::npos);
  }
  void b(bool v) { out += v ? "true" : "false"; }
  void f32(float v) { out += json::format_f32(v); }
  void f64(double v) { out += json::format_f64(v); }

  // An absent value writes None and a present one wraps its text in Some(...), so an absent list
  // differs from an empty one: None against Some([]).
  template <class T, class F>
  void opt(const std::optional<T>& v, F each) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    each(*v);
    out += ')';
  }
  void opt_str(const std::optional<std::string>& v) {
    opt(v, [&](const std::string& s) { str(std::string_view(s)); });
  }
  void opt_str(const SharedOptText& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    str(std::string_view(*v));
    out += ')';
  }
  template <class T, class F>
  void list(const std::vector<T>& v, F each) {
    out += '[';
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      each(v[k]);
      // Handing over after each item, in nested lists too, bounds the memory to about the
      // threshold plus one item. The order of the bytes does not change, because out is always
      // passed on whole.
      spill();
    }
    out += ']';
  }
  // Record fields: open("Anim"), field("element"), ..., close().
  bool first_field = true;
  void open(std::string_view name) {
    out += name;
    out += " { ";
    first_field = true;
  }
  // One flag serves every nesting depth. A nested record that wrote a field leaves it false, so
  // the outer record's next field gets its comma; a nested record without fields would leave it
  // true and lose that comma.
  void field(std::string_view name) {
    if (!first_field) out += ", ";
    first_field = false;
    out += name;
    out += ": ";
  }
  void close() { out += " }"; }

  void json_value(const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::null: out += "Null"; break;
      case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "Bool(true)" : "Bool(false)"; break;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        out += "Number(";
        json::append(out, v);
        out += ')';
        break;
      case nlohmann::json::value_t::string:
        out += "String(";
        str(v.get_ref<const std::string&>());
        out += ')';
        break;
      case nlohmann::json::value_t::array: {
        out += "Array [";
        bool first = true;
        for (const auto& e : v) {
          if (!first) out += ", ";
          first = false;
          json_value(e);
        }
        out += ']';
        break;
      }
      case nlohmann::json::value_t::object: {
        out += "Object {";
        bool first = true;
        // nlohmann::json iterates its objects in key order, so the order in which the keys were
        // written in the source does not affect the fingerprint.
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ", ";
          first = false;
          str(it.key());
          out += ": ";
          json_value(it.value());
        }
        out += '}';
        break;
      }
      // Reached for the kinds not named above, binary and discarded values, which therefore read
      // the same as null.
      default: out += "Null"; break;
    }
  }
  void opt_json(const std::optional<nlohmann::json>& v) {
    opt(v, [&](const nlohmann::json& j) { json_value(j); });
  }
};

// The record and field names are hashed along with the values, so renaming one here changes the
// fingerprint of every level that has a reset mask.
void debug_reset(Debug& d, const ResetMask& r) {
  d.open("ResetMask");
  d.field("lights");
  d.b(r.lights);
  d.field("score");
  d.b(r.score);
  d.field("lives");
  d.b(r.lives);
  d.close();
}

// Writes one nested text, such as ExitCfg { to: None, ext: ExitExt { reset: None, clip: None, sfx:
// None, screen_event: None } }. The inner record is written through the same Debug, so its text
// lands in place.
void debug_exit_cfg(Debug& d, const ExitCfg& c) {
  d.open("ExitCfg");
  d.field("to");
  d.opt_str(c.to);
  d.field("ext");
  {
    Debug& e = d;
    e.open("ExitExt");
    e.field("reset");
    e.opt(c.ext.reset, [&](const ResetMask& r) { debug_reset(e, r); });
    e.field("clip");
    e.opt_str(c.ext.clip);
    e.field("sfx");
    e.opt_str(c.ext.sfx);
    e.field("screen_event");
    e.opt(c.ext.screen_event, [&](const ScreenEvent& s) {
      e.open("ScreenEvent");
      e.field("key");
      e.str(s.key);
      e.field("text");
      e.opt_str(s.text);
      e.close();
    });
    e.close();
  }
  // The nested record reset the field flag; the outer record has no more fields.
  d.close();
}

// The order of the items, the labels and the punctuation are all part of the hash. Changing any
// that a level writes gives it a new fingerprint, which no longer equals the recorded one. A new
// field of LevelSpec has no effect on the fingerprint until it is written here.
void fingerprint_items(Stream& s, const LevelSpec& l) {
  // Comes first and is written for every level, so raising the version changes the bytes of all
  // levels even where their content stayed the same.
  s.u32(kCompilerVersion);
  s.text(l.name);
  s.opt_text(l.id);
  s.text(l.level_type);
  s.opt_text(l.slot);
  s.opt_u32(l.total_frames);
  {
    Debug d(s);
    // The pair brings its own parentheses inside those of Some: a 3 by 4 grid becomes Some((3,
    // 4)), and no grid becomes None.
    d.opt(l.grid, [&](const CellXY& g) {
      d.out += '(';
      d.u(g[0]);
      d.out += ", ";
      d.u(g[1]);
      d.out += ')';
    });
    s.text(d.out);
  }
  {
    Debug d(s);
    d.json_value(l.params);
    s.text(d.out);
  }
  {
    Debug d(s);
    Debug::Quoted element;
    // Cells are written in list order without sorting, so the same cells in another order give
    // another fingerprint.
    d.list(l.cells, [&](const CellSpec& c) {
      d.out += '(';
      d.u(c.x);
      d.out += ", ";
      d.u(c.y);
      d.out += ", ";
      d.str(c.element, element);
      d.out += ')';
    });
    s.text(d.out);
  }
  {
    Debug d(s);
    d.list(l.assets, [&](const AssetPlacement& a) {
      d.out += '(';
      d.str(a.asset);
      d.out += ", ";
      d.u(a.x);
      d.out += ", ";
      d.u(a.y);
      d.out += ')';
    });
    s.text(d.out);
  }
  {
    Debug d(s);
    d.list(l.anims, [&](const Anim& a) {
      d.open("Anim");
      d.field("element");
      d.str(a.element);
      d.field("layer");
      d.opt_str(a.layer);
      d.field("from");
      d.u(a.from);
      d.field("to");
      d.u(a.to);
      d.field("dx");
      d.i(a.dx);
      d.field("dy");
      d.i(a.dy);
      d.field("step");
      d.u(a.step);
      d.close();
    });
    s.text(d.out);
  }
  {
    Debug d(s);
    d.open("ExitSpec");
    // Holds pointers into the level, so no exit is copied. Each name is written even when its exit
    // is absent; a level without exits gives ExitSpec { end: None, win: None, lose: None }.
    const std::pair<const char*, const std::optional<ExitCfg>*> exits[] = {
        {"end", &l.exits.end}, {"win", &l.exits.win}, {"lose", &l.exits.lose}};
    bool first = true;
    for (const auto& [name, cfg] : exits) {
      if (!first) d.out += ", ";
      first = false;
      d.out += name;
      d.out += ": ";
      d.opt(*cfg, [&](const ExitCfg& c) { debug_exit_cfg(d, c); });
    }
    d.close();
    s.text(d.out);
  }
  {
    Debug d(s);
    // Shared by the clear and toggle lists, whose events look alike, such as (5, 1, 2). Only the
    // label in front of each list tells a cleared cell from a toggled one.
    auto cells = [&](const FrameCellEvent& e) {
      d.out += '(';
      d.u(e.frame);
      d.out += ", ";
      d.u(e.x);
      d.out += ", ";
      d.u(e.y);
      d.out += ')';
    };
    d.out += "FrameEvents { set: ";
    d.list(l.events.set, [&](const FrameSetEvent& e) {
      d.out += '(';
      d.u(e.frame);
      d.out += ", ";
      d.u(e.x);
      d.out += ", ";
      d.u(e.y);
      d.out += ", ";
      d.str(e.element);
      d.out += ')';
    });
    d.out += ", clear: ";
    d.list(l.events.clear, cells);
    d.out += ", toggle: ";
    d.list(l.events.toggle, cells);
    d.out += " }";
    s.text(d.out);
  }
  {
    Debug d(s);
    // A level without an audio setting writes None and one with an empty clip list writes
    // Some([]), so switching between the two counts as an edit.
    d.opt(l.audio, [&](const std::vector<AudioClipSpec>& clips) {
      d.list(clips, [&](const AudioClipSpec& c) {
        d.open("AudioClipSpec");
        d.field("layer");
        d.str(c.layer);
        d.field("at");
        d.u(c.at);
        d.field("offset_ms");
        d.u(c.offset_ms);
        d.field("gain");
        d.f32(c.gain);
        d.field("mute");
        d.b(c.mute);
        d.field("file");
        d.opt_str(c.file);
        d.field("resource_id");
        d.str(c.resource_id);
        d.field("key");
        d.str(c.key);
        d.close();
      });
    });
    s.text(d.out);
  }
  // Everything else a compile writes for the level: declared layers, placed
  // objects with their layer, id and parameters, per-frame cells, palette and
  // flow. An edited level must never count as unchanged.
  {
    Debug d(s);
    d.list(l.layers, [&](const LayerSpec& x) {
      d.open("LayerSpec");
      d.field("id");
      d.str(x.id);
      d.field("name");
      d.str(x.name);
      d.field("visible");
      d.b(x.visible);
      d.field("locked");
      d.b(x.locked);
      d.close();
    });
    s.text(d.out);
  }
  {
    Debug d(s);
    // One memory for each place: layer and element texts alternate from object to object, and a
    // single shared one would be replaced at every call and never match.
    Debug::Quoted layer, element;
    d.list(l.objects, [&](const ObjectSpec& o) {
      d.open("ObjectSpec");
      d.field("layer");
      d.str(o.layer, layer);
      d.field("element");
      d.str(o.element, element);
      d.field("id");
      d.opt_str(o.id);
      d.field("params");
      d.opt_json(o.params);
      d.field("x");
      d.u(o.x);
      d.field("y");
      d.u(o.y);
      d.close();
    });
    s.text(d.out);
  }
  {
    Debug d(s);
    auto opt_f = [&](const std::optional<double>& v) { d.opt(v, [&](double x) { d.f64(x); }); };
    d.list(l.frame_cells, [&](const FrameCellSpec& c) {
      d.open("FrameCellSpec");
      d.field("frame");
      d.u(c.frame);
      d.field("layer");
      d.str(c.layer);
      d.field("id");
      d.str(c.id);
      d.field("x");
      d.u(c.x);
      d.field("y");
      d.u(c.y);
      d.field("element");
      d.str(c.element);
      d.field("easing");
      d.opt_str(c.easing);
      d.field("ease_amount");
      d.opt(c.ease_amount, [&](std::uint32_t v) { d.u(v); });
      d.field("rotation");
      opt_f(c.rotation);
      d.field("scale_x");
      opt_f(c.scale_x);
      d.field("scale_y");
      opt_f(c.scale_y);
      d.field("alpha");
      opt_f(c.alpha);
      d.field("rotations");
      opt_f(c.rotations);
      d.field("visible");
      d.opt(c.visible, [&](bool v) { d.b(v); });
      d.field("path");
      // Points are written in path order as [x, y], so reversing a path changes the fingerprint
      // even though it holds the same points.
      d.opt(c.path, [&](const std::vector<PointF>& p) {
        d.list(p, [&](const PointF& q) {
          d.out += '[';
          d.f64(q[0]);
          d.out += ", ";
          d.f64(q[1]);
          d.out += ']';
        });
      });
      d.field("params");
      d.opt_json(c.params);
      d.close();
    });
    s.text(d.out);
  }
  {
    Debug d(s);
    d.opt(l.palette, [&](const std::vector<Rgb>& p) {
      d.list(p, [&](const Rgb& c) {
        d.out += '[';
        d.u(c[0]);
        d.out += ", ";
        d.u(c[1]);
        d.out += ", ";
        d.u(c[2]);
        d.out += ']';
      });
    });
    s.text(d.out);
  }
  {
    Debug d(s);
    d.opt(l.flow_speed, [&](double v) { d.f64(v); });
    s.text(d.out);
  }
  // The numbering layout, only when one is written (the fingerprints of the
  // other levels stay as they were).
  if (l.layout) s.text("layout " + *l.layout);
}

}  // namespace

// Loading and saving do not use this path but open the same two names from a held folder, so the
// names must be changed in all three places together.
std::filesystem::path compiled_index_path(const std::filesystem::path& project_dir) {
  return project_dir / ".vrk" / "compiled.json";
}

// The ordered JSON type keeps "levels" ahead of "ids", where the plain type would sort the keys.
// record_digest hashes this text, so a change of layout also makes the digests already stored in
// databases stop matching.
std::string compiled_index_json(const CompiledIndex& index) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  auto levels = nlohmann::ordered_json::array();
  levels.get_ref<nlohmann::ordered_json::array_t&>().reserve(index.levels.size());
  for (const auto& [name, fp] : index.levels) levels.push_back(nlohmann::ordered_json::array({name, fp}));
  doc["levels"] = std::move(levels);
  // The names are unique and in order already: each entry goes at the end
  // (the ordered object's own insert looks for the key first).
  auto ids = nlohmann::ordered_json::object();
  auto& entries = ids.get_ref<nlohmann::ordered_json::object_t&>();
  using Entries = nlohmann::ordered_json::object_t::Container;
  // The cast reaches the vector beneath the ordered map, whose reserve and emplace_back skip the
  // search for the key. This is correct only while index.ids is a map with unique names.
  static_cast<Entries&>(entries).reserve(index.ids.size());
  for (const auto& [name, id] : index.ids) static_cast<Entries&>(entries).emplace_back(name, id);
  doc["ids"] = std::move(ids);
  return json::dump_pretty(doc);
}

// Throws when the text does not fit; load_compiled_record turns that into an unusable record and
// stored_compiled_record into nullopt.
CompiledIndex read_compiled_index(std::string_view text) { return json::read<CompiledIndex>(text); }

std::string record_unusable_note(const std::string& why) {
  return "编译记录「.vrk/compiled.json」" + why + "：当作没有编译记录";
}

// Three outcomes: found is true with the index read; nothing is there, with found false and
// unusable unset; or unusable says why and the index stays empty. Only the last is worth a
// warning.
LoadedRecord load_compiled_record(const std::filesystem::path& project_dir) {
  LoadedRecord out;
  try {
    const fsx::Dir root = fsx::open_root(project_dir);
    // The look before opening separates a missing folder, which is normal before a first compile
    // and returns quietly, from a link or another kind of entry, which gets its own reason.
    switch (fsx::kind_at(root, ".vrk")) {
      case fsx::Kind::none: return out;
      case fsx::Kind::folder: break;
      case fsx::Kind::link: out.unusable = "所在的 .vrk 是链接"; return out;
      default: out.unusable = "所在的 .vrk 不是文件夹"; return out;
    }
    const fsx::Dir state = root.sub(".vrk");
    switch (fsx::kind_at(state, "compiled.json")) {
      case fsx::Kind::none: return out;
      case fsx::Kind::file: break;
      case fsx::Kind::link: out.unusable = "是链接（不经由链接读）"; return out;
      case fsx::Kind::folder: out.unusable = "是文件夹"; return out;
      default: out.unusable = "不是普通文件"; return out;
    }
    // The same descriptor read refuses a link, a folder or a pipe swapped in
    // since the look, and a file past the bound before anything is read.
    const auto text = fsx::read_at(state, "compiled.json", project::kMaxProjectJsonBytes);
    // The file was there at the look but is gone now, which counts as missing, not as unusable.
    if (!text) return out;
    out.index = read_compiled_index(*text);
    // Set only after the text was read as a record, so a failure on the way leaves found false.
    out.found = true;
  } catch (const Error& e) {
    out.index = {};
    // A file over the limit is reported with the limit itself. Other messages are first made valid
    // UTF-8, because they may hold bytes that are not.
    out.unusable = fsx::is_too_large_refusal(e.message())
                       ? fmt::format("超过 {} 字节的上限，没有读", project::kMaxProjectJsonBytes)
                       : "读不出来（" + text::to_valid_utf8_lossy(e.message()) + "）";
  } catch (const std::exception& e) {
    out.index = {};
    out.unusable = "读不出来（" + text::to_valid_utf8_lossy(e.what()) + "）";
  }
  return out;
}

// An unusable record gives an empty index, the same as a missing one, so no level has an earlier
// fingerprint to match and all are compiled again. The difference is only the warning.
CompiledIndex load_compiled_index(const std::filesystem::path& project_dir) {
  LoadedRecord loaded = load_compiled_record(project_dir);
  if (loaded.unusable) log::warn("compile", record_unusable_note(*loaded.unusable) + "，本次所有关卡都重新编译");
  return std::move(loaded.index);
}

// A failure is logged and not passed on, so callers cannot tell that the file was not written. It
// may then lag behind the copy in the database, a state that record_file_behind recognises.
void save_compiled_index(const CompiledIndex& index, const std::filesystem::path& project_dir) {
  // Made and written in the state folder held from the project root: a link
  // there, also one swapped in meanwhile, fails the write instead of leading
  // it out.
  try {
    const fsx::Dir state = fsx::open_root(project_dir).sub(".vrk", true);
    fsx::write_at(state, "compiled.json", compiled_index_json(index));
  } catch (const std::exception& e) {
    log::warn("compile", "写编译记录失败（不影响本次编译）：" + std::string(e.what()));
  }
}


LevelDigests stored_level_digests(store::Pool& db, const char* key) {
  LevelDigests out;
  try {
    if (auto v = store::get_meta(db, key)) {
      const auto doc = json::read<nlohmann::json>(*v);
      // A value that is no object gives an empty map, and entries that are not texts are passed
      // over: {"a": "01", "b": 3} yields only a.
      if (doc.is_object())
        for (auto it = doc.begin(); it != doc.end(); ++it)
          if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
    }
  } catch (const std::exception&) {
    // The failure may come after some entries were stored; clearing them means a caller gets the
    // whole map or none of it.
    out.clear();
  }
  return out;
}

// A missing row and one that does not read give the same nullopt, so callers treat a damaged copy
// as no copy.
std::optional<CompiledIndex> stored_compiled_record(store::Pool& db) {
  try {
    if (auto v = store::get_meta(db, kCompiledRecordKey)) return read_compiled_index(*v);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Compares the names, fingerprints and ids, and the order of the levels as well, since those are
// held in a vector. Without both sides there is nothing to compare and the answer is false.
bool database_differs_from_record(const LoadedRecord& loaded, const std::optional<CompiledIndex>& kept) {
  return loaded.found && kept && *kept != loaded.index;
}

namespace {

// A meta value read as JSON: within the size any project JSON may have.
std::optional<nlohmann::json> meta_json(store::Pool& db, const char* key) {
  try {
    auto v = store::get_meta(db, key);
    // The size is checked before parsing, so an oversized value costs no parse. A value that is
    // the JSON null still comes back as a document, which is why callers check its type
    // themselves.
    if (!v || v->size() > project::kMaxProjectJsonBytes) return std::nullopt;
    return json::read<nlohmann::json>(*v);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::set<std::string> stored_kept_levels(store::Pool& db) {
  std::set<std::string> out;
  const auto doc = meta_json(db, kKeptLevelsKey);
  if (!doc || !doc->is_array()) return out;
  for (const auto& x : *doc) {
    // One entry that is not a text voids the whole list, including the ids already collected,
    // whereas stored_saved_levels passes over such entries.
    if (!x.is_string()) return {};
    out.insert(x.get<std::string>());
  }
  return out;
}

// The set supplies the ids sorted and without repeats, so equal sets always give equal text: b and
// a become ["a","b"].
std::string kept_levels_json(const std::set<std::string>& ids) {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& id : ids) doc.push_back(id);
  return json::dump(doc);
}

std::optional<SavedLevels> stored_saved_levels(store::Pool& db) {
  const auto doc = meta_json(db, kSavedIdsKey);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto ids = doc->find("ids");
  if (ids == doc->end() || !ids->is_array()) return std::nullopt;
  SavedLevels out;
  for (const auto& x : *ids)
    if (x.is_string()) out.ids.insert(x.get<std::string>());
  // Names are optional: a row without them, or with something other than an array there, still
  // counts and leaves names empty. A missing ids array, by contrast, rejects the row above.
  if (const auto names = doc->find("names"); names != doc->end() && names->is_array())
    for (const auto& x : *names)
      if (x.is_string()) out.names.insert(x.get<std::string>());
  return out;
}

// Hashes the JSON text instead of the fields, so two records have the same digest whenever their
// text is the same. The result is padded to 16 hex digits: 255 becomes 00000000000000ff.
std::string record_digest(const CompiledIndex& index) {
  hash::SipHasher13 h;
  h.write(compiled_index_json(index));
  return fmt::format("{:016x}", h.finish());
}

// Say the last compile found record X and committed Y. If the file still holds X, its digest
// equals the one kept under kRecordBeforeEntry and the answer is true. Without that entry the
// answer is false.
bool record_file_behind(store::Pool& db, const LoadedRecord& loaded, const std::optional<CompiledIndex>& kept) {
  if (!database_differs_from_record(loaded, kept)) return false;
  const LevelDigests last = stored_level_digests(db, kComponentDigestsKey);
  const auto before = last.find(kRecordBeforeEntry);
  return before != last.end() && before->second == record_digest(loaded.index);
}

// Once file and kept copy differ, two digests from the last compile can still clear the file: the
// record it wrote, when a later save moved only the kept copy on, and the record it found, when
// the file was never replaced.
bool database_compiled_from_other_record(store::Pool& db, const LoadedRecord& loaded,
                                         const std::optional<CompiledIndex>& kept) {
  if (!database_differs_from_record(loaded, kept)) return false;
  const LevelDigests last = stored_level_digests(db, kComponentDigestsKey);
  const auto digest = last.find(kRecordDigestEntry);
  if (digest != last.end() && digest->second == record_digest(loaded.index)) return false;
  const auto before = last.find(kRecordBeforeEntry);
  // With neither digest matching, or neither stored, the file is taken to come from elsewhere.
  return before == last.end() || before->second != record_digest(loaded.index);
}

// The counterpart of stored_level_digests. Keys come out sorted, so equal maps give equal text.
std::string level_digests_json(const LevelDigests& digests) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, digest] : digests) doc[id] = digest;
  return json::dump(doc);
}

std::uint64_t level_fingerprint(const LevelSpec& level) {
  Stream s;
  fingerprint_items(s, level);
  const std::uint64_t h = s.h.finish();
  return h == kUnreadFingerprint ? h - 1 : h;
}

// Runs the same writer as level_fingerprint, so both see the same bytes. keep must be set before
// the first write, or the start of the stream would be missing.
std::string level_fingerprint_stream(const LevelSpec& level) {
  Stream s;
  s.keep = true;
  fingerprint_items(s, level);
  return s.bytes;
}

// Works by code point, not by byte: "a-1é" becomes a_1ue9. The result cannot be turned back into
// the name, since "a-b" and "a_b" both give a_b.
std::string encode_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto cp = text::next_code_point(name, pos);
    if (!cp) {
      out += '_';
      continue;
    }
    char32_t c = *cp;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out += static_cast<char>(c);
    } else if (text::is_alphabetic(c) || text::is_numeric(c)) {
      char buf[16];
      // The hex code has no padding and no closing mark. The longest, a "u" with six digits and
      // the terminating zero, fits the buffer easily.
      std::snprintf(buf, sizeof buf, "u%x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += '_';
    }
  }
  // Only an empty name gets here with nothing written, because each character, even a malformed
  // one, adds at least an underscore.
  if (out.empty()) out = "asset";
  return out;
}

// The fixed prefix makes the id start with a letter even when the name starts with a digit: "1"
// gives A_md1, and an empty name gives A_mdasset.
std::string component_id(std::string_view name) { return "A_md" + encode_name(name); }

// The comparison is exact, so "RX" and an empty role both give true.
bool is_not_rx(std::string_view role) { return role != "rx"; }

}  // namespace tavik::compile
