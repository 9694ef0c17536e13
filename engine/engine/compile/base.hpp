#pragma once
// Each level's base: its row and its text as they last agreed, by the
// level's id. They agree when a save writes the level's text from its row,
// when a compile builds the row from the text, and when a project is made
// (its first level and the master holding it); only then does the base
// move. A compile that keeps an editor edit leaves the level's base where it
// was, so the edit stays unsaved until a save writes it.
//
// From the base, the compile and the save decide for each level, by its id
// and its own content (never by its place, never because another level
// changed), whether the editor changed it, its text changed, both or
// neither, and what to say about it. Kept in the project meta under
// project::kLevelBasesKey: {"<level id>": ["<row>", "<text>"], …}, with a
// third member "partial" where the save could not write all the row holds
// ("" otherwise) and a fourth, where the level's text stood then: {"file",
// "at", "name", "block"} (LevelSource; "digest" in place of "block" where an
// earlier version digested the name and block together).
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/source.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::store {
class Pool;
struct Canvas;
struct Element;
}  // namespace tavik::store

namespace tavik::compile {

// What the database holds for a level, as a digest: its row but its place
// among the levels (a reorder is no edit of the level), its own objects and
// its frame model, read in pieces (`check`, when given, is called between
// them: throwing stops the reading). An absent level has a digest too. The
// objects of other levels shown on it are not the level's own: their links
// are the database's alone, which a compile keeps (keep_object_links). Bases
// an earlier version kept digested those with the level, and are read so.
std::string row_digest(store::Pool& db, const std::string& level_id, const std::function<void()>& check = {});

// The digests an older version kept of every level after a compile or a
// save (its row with its place, objects and frame model), under
// kLevelDigestsKey: a database that keeps no bases is judged by them once.
inline constexpr const char* kLevelDigestsKey = "level_digests";
inline constexpr const char* kDeletedLevel = "deleted";
std::string level_digest(store::Pool& db, const std::string& level_id, const std::function<void()>& check = {});
LevelDigests level_digests(store::Pool& db, const std::function<void()>& check = {});

class LevelBases {
public:
  // The bases the database keeps. A database an older version left keeps
  // none: its levels' digests and `record` (the record its last compile or
  // save knew) stand in for them until the next compile or save writes them.
  static LevelBases load(store::Pool& db, const CompiledIndex& record);

  // Whether the database says where its levels came from (bases, or what an
  // older version kept): a level without a base was then made in the editor.
  bool known() const { return known_; }
  bool has(const std::string& id) const { return entries_.count(id) > 0; }
  // The stored levels without a base, when known(): made in the editor.
  std::set<std::string> made_in_editor(const std::vector<store::Canvas>& rows) const;
  // The editor levels an earlier compile kept (the kKeptLevelsKey row, or
  // what an older version's digests say).
  const std::set<std::string>& kept_before() const { return kept_before_; }

  // Whether the level's text, fingerprinted as a compile takes it, differs
  // from its base (true without a base).
  bool text_changed(const std::string& id, std::uint64_t fingerprint) const;
  // The fingerprint of the level's text at its base, when known.
  std::optional<std::uint64_t> text_at_base(const std::string& id) const;
  // Whether the editor changed the level (or deleted it) since its base
  // (false without a base, or where its row at the base is not known).
  bool editor_changed(store::Pool& db, const std::string& id, const std::function<void()>& check = {}) const;
  // Whether the level has a base whose row is not known (an older version's
  // database that kept neither bases nor digests of its levels).
  bool row_unknown(const std::string& id) const;
  // Whether such a level had a row in this very database when its text was
  // recorded: the database's own copy of the last record, or the levels the
  // last save wrote, name it (a database made anew names none).
  bool held_row(const std::string& id) const { return held_.count(id) > 0; }
  // Where the level's text stood at its base, when known.
  const LevelSource* source(const std::string& id) const;
  // Whether some base knows where its level's text stood.
  bool sources_known() const;
  // The level's text, unchanged since its base, now stands at `where`.
  void moved(const std::string& id, const LevelSource& where);
  // Whether the digest of source(id) is of its name and block together (an
  // earlier version's), not of its block alone.
  bool named_digest(const std::string& id) const;
  // The entry is of an older form (or the project's making): a compile
  // that finds the level unchanged writes it anew.
  bool older(const std::string& id) const;
  // The level is the first level of a new project, as the project made it.
  bool as_made(const std::string& id) const;

  // The level's row and text agree: its base moves there (`fingerprint`
  // none: the text's is not known, and counts as changed). `partial`: the
  // text was written from the row without all the row holds (the save said
  // what it could not write): a rebuild from the text loses that, and says so.
  void agree(store::Pool& db, const std::string& id, std::optional<std::uint64_t> fingerprint,
             const std::function<void()>& check = {}, bool partial = false,
             const std::optional<LevelSource>& where = std::nullopt);
  bool partial(const std::string& id) const;
  void erase(const std::string& id) { entries_.erase(id); }
  std::vector<std::string> ids() const;
  std::string json() const;

private:
  struct Entry {
    std::string row, text;
    bool partial = false;
    std::optional<LevelSource> where;
    bool named_digest = false;  // where.digest is of the name and block (an earlier version's)
  };
  std::map<std::string, Entry> entries_;
  std::set<std::string> kept_before_;
  std::set<std::string> held_;
  bool known_ = false;
};
// Where each level's text stands as `bases` (the text of LevelBases::json)
// says, for the levels whose base says so in the current form; none where
// it does not read.
std::map<std::string, LevelSource> base_sources(std::string_view bases);

// ---- What a compile does with a level of the text ----

enum class Verdict {
  keep,           // left as it is: its text unchanged
  keep_deletion,  // deleted in the editor, its text unchanged: stays deleted
  write,          // built from its text
};
struct LevelVerdict {
  Verdict what = Verdict::write;
  std::optional<std::string> note;  // what the editor loses or keeps, said in the compile's output
  bool moves_base = false;          // done, the row and the text agree: the base moves there
};
// `whole`: the order or number of the levels changed (every level is
// rebuilt); `components_changed`: a component it places changed by hand;
// a level whose base does not know its row is rebuilt with no note here: the
// compile compares its row before and after (rebuilt_unknown_note);
// `shown_as`: "（编辑器里叫「…」）" where the editor shows another name.
// Reads the level's row only where the editor's side matters.
LevelVerdict compile_verdict(store::Pool& db, const LevelBases& bases, const std::string& id,
                             const std::string& name, const std::string& shown_as, std::uint64_t fingerprint,
                             bool has_row, bool whole, bool components_changed,
                             const std::function<void()>& check = {});
// A level of the base that the text no longer holds, dropped by the compile:
// what is said of it (`new_id`: its text now writes that id of its own, so
// the compile built it anew under that id).
std::string dropped_note(store::Pool& db, const LevelBases& bases, const store::Canvas& row,
                         const std::string* new_id = nullptr);
// A level whose base does not know its row (or that has no base: made in the
// editor, its id written into the text), rebuilt from its text into a row
// that differs from the one it had: what is said of it.
std::string rebuilt_unknown_note(const std::string& name, const std::string& shown_as, bool has_base);

}  // namespace tavik::compile
