#pragma once
// Which stored level each level of the master text is: where each level's
// text stands, and the id each level takes from what the bases recorded of
// their text, its own id, its name or its place.
#include "engine/engine/compile/base.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::compile {

struct LevelSpec;
struct CompileReport;

// The level sections of the joined master text `text` (`masters`: where each
// master starts in it), in text order.
std::vector<LevelSource> level_sources(std::string_view text, const std::vector<MasterFile>& masters);
// The same for one master's text.
std::vector<LevelSource> level_sources_of(std::string_view text, const std::string& file);

// The stored levels as the level-id rule knows them: by `record`, by their
// names as their headings read back, and the ones made in the editor (no
// text level takes one of those by its place); with the order of the
// record's levels and the masters the last compile or save knew
// (`master_states`, by file name; none: not known), among them a master of
// `masters` (as read now) renamed since with its bytes unchanged.
KnownLevels known_levels(const std::vector<store::Canvas>& rows, const CompiledIndex& record,
                         const LevelBases& bases, const LevelDigests& master_states = {},
                         const std::vector<MasterFile>& masters = {});

// ---- Which level of the database each level of the text is ----

// The id of each level of the text (`explicit_ids`: the ids the levels give
// themselves, nullopt where none; `sources`: where each stands), decided once
// for the compile and the save alike. A level's own id wins. Every other level
// is matched to the level whose base says its text stood there or read so,
// by its json block before its name or its place: the same master and the
// same block (a renamed heading keeps its block); the same block in another
// master (moved, or the master renamed), unless that master still holds a
// level of the base's name; the same master and name (its block edited); the
// same place in the same master, where no level left holds the base's name;
// the same name in another master, where the text and the bases left hold it
// once. Of several levels and bases that share what a rule looks at, those
// at the same place pair first, then the others in their order. Bases that
// do not know where their text stood (an older version's database) are
// placed by the order of the last record's levels (place_by_record), then
// by what their rows hold (`signs`: a row whose level compiles from a level
// of the text, its signature that level's alone, stands on it). A
// level matched to none is new: it takes the id its place gives
// ("lv_c<place>") where no stored level, base or level of the text has it,
// else the next free one of that form, and never the row of another level;
// where such bases are left, the level-id rule of `known` decides for the
// levels left (level_ids), giving a stored level's id only by its name.
// `matched`, when given: whether each level was matched by its base;
// `named_only`: matched by its name alone, in another master.
// `refusal`, when given: why the levels' own ids cannot be taken as they
// are written (one names a level made in the editor, or a level of the text
// that stands where its base says and writes no id): the compile refuses.
// What a compile of a level's text makes and what a stored level holds, told
// by one signature (its objects' kinds and cells; none where it cannot be
// told): `of_level` by the level's place in the text, `of_row` by a stored
// level's id.
struct ContentSigns {
  std::function<std::optional<std::string>(std::size_t)> of_level;
  std::function<std::optional<std::string>(const std::string&)> of_row;
};
std::vector<std::string> decide_level_ids(const std::vector<std::optional<std::string>>& explicit_ids,
                                          const std::vector<std::string>& names,
                                          const std::vector<LevelSource>& sources, const LevelBases& bases,
                                          const KnownLevels& known, const std::set<std::string>& avoid,
                                          std::vector<bool>* matched = nullptr, std::string* refusal = nullptr,
                                          const ContentSigns* signs = nullptr, std::vector<bool>* named_only = nullptr);
// The stored levels a level of the text would stand on that writes an id of
// its own no stored level, base or record knows (a new id written by hand
// into a level's block), were that id not written: stored id → the new id.
std::map<std::string, std::string> ids_written_anew(const std::vector<std::optional<std::string>>& explicit_ids,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<LevelSource>& sources, const LevelBases& bases,
                                                    const KnownLevels& known, const std::set<std::string>& avoid,
                                                    const ContentSigns* signs = nullptr);
// The signature ContentSigns compares, of a level of the text.
std::optional<std::string> content_sign(const LevelSpec& level);
// The same of a stored level's own objects (`kinds`: element id → kind).
std::optional<std::string> content_sign(store::Pool& db, const std::string& level_id,
                                        const std::map<std::string, std::string>& kinds);

// Whether the text holds its levels (by id) in another order than where
// their bases say their text stood (the masters in name order, then each
// master's levels in order): the order was changed by hand. `ids` and
// `sources` in text order; levels without a base are left out.
bool text_reordered(const std::vector<std::string>& ids, const std::vector<LevelSource>& sources,
                    const LevelBases& bases);

// ---- Levels and exits of one name ----

// Levels a name cannot place: levels of the text that share a name, and
// levels that would take a new row. Such a level whose text is not at the
// base of the id worked out for it keeps the level whose text at its base is
// its own (a stored level, or one deleted in the editor), so that a copy of a
// master added by hand is the new level, wherever it sorts, and each level
// keeps its row compile after compile; a level whose id another keeps so
// gets a new one. An exit written as a shared name keeps leading to the
// level it led to (by the stored row of the exit's level); every such exit is
// named.
class LevelsOfOneName {
public:
  // Before the exits are resolved: an exit to a shared name whose level led
  // to one of them leads there (its `to` becomes that level's id).
  LevelsOfOneName(std::vector<LevelSpec>& levels, const std::vector<std::string>& ids,
                  const std::vector<store::Canvas>& rows);
  // Once the exits and sounds are resolved (the levels' fingerprints are
  // then as the compile takes them): gives levels back their rows by content
  // (`ids` changes; the exits follow) and names the exits to shared names in
  // `report` (warnings and editor notes).
  // `decided`: the levels whose id is their base's (decide_level_ids), which
  // stand on it like a level's own id.
  void settle(std::vector<LevelSpec>& levels, std::vector<std::string>& ids, const LevelBases& bases,
              CompileReport& report, const std::function<void()>& check = {},
              const std::vector<bool>& decided = {});

private:
  struct Exit {
    std::size_t level = 0;
    int slot = 0;         // end, win, lose
    std::string name;     // as the text writes it
    std::string led_to;   // the id its stored row led to ("" none)
  };
  std::map<std::string, std::vector<std::size_t>> shared_;  // name → the levels of that name
  std::set<std::string> stored_;  // the stored levels' ids
  std::vector<Exit> exits_;
};


}  // namespace tavik::compile
