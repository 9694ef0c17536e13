#pragma once
// How a save lays out the master files it writes: each level written from
// its row goes into its file, and every other text of the masters stays.
// A rewritten level's section keeps what stood between its heading line and
// its json block and after the block; component sections and the sections
// of levels the save does not write stay verbatim in their master; text that
// belongs to no level being written (a master's title and preamble, the notes
// of a level deleted in the editor) stays in place where its level stays,
// goes with the master's first written level where that moves to another
// file, and is kept apart where no file of that master remains.
#include "engine/engine/compile/source.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::export_ {

// A master the save may change: its text (without a byte-order mark), the
// mark it began with ("" or its three bytes, kept in front of the file) and
// the stored level each of its level sections is, in text order (nullopt:
// none the save knows).
struct FoundMaster {
  std::string name;
  std::string_view text;
  std::string_view bom;
  std::vector<std::optional<std::string>> levels;
};

// A level the save writes from its row: its id, the file it goes into and
// its section as export_level writes it.
struct WrittenLevel {
  std::string id;
  std::string file;
  std::string section;
};

struct MasterLayout {
  // The text of every file a level is written into, and of every found
  // master that keeps something with no level written into it (components,
  // levels not written, notes).
  std::map<std::string, std::string> texts;
  // By found master that no file keeps (its levels all deleted, nothing
  // else in it): the text that belongs to no level, where it is not blank.
  std::map<std::string, std::string> apart;
  // Text of a master that belongs to no level (its preamble, notes of a
  // level deleted in the editor) that went with the master's first written
  // level into another file: master, level id, file.
  struct Carried {
    std::string master, level, file;
  };
  std::vector<Carried> carried;
};

// `found`: the masters the save may rewrite or remove (those it keeps as
// they stand left out); `written`: one file per level; `unwritten`: stored
// levels the save leaves as their text has them (their sections stay).
MasterLayout lay_out_masters(const std::vector<FoundMaster>& found, const std::vector<WrittenLevel>& written,
                             const std::set<std::string>& unwritten);

// The level section `span` of `text` written anew as `section` (a heading
// line and a json block, as export_level writes it): its heading line and
// block replaced, what stood between them and after the block kept.
std::string rewritten_section(std::string_view text, const compile::SectionSpan& span, std::string_view section);

// What the level section `span` of `text` holds besides its heading line and
// its json block.
std::string section_notes(std::string_view text, const compile::SectionSpan& span);

// Whether `text` holds nothing but white space.
bool is_blank(std::string_view text);

}  // namespace tavik::export_
