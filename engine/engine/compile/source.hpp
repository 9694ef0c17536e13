#pragma once
// The master level text: a Markdown text in which every level and every
// component is a "## " heading followed by one fenced json block.
#include "engine/engine/compile/lower.hpp"
#include "engine/engine/compile/model.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::compile {

// One "## " section of the master text.
struct MasterSection {
  std::string title;
  std::string name;
  bool component = false;            // title begins with "元件" or "组合"
  std::optional<std::string> block;  // the first json block, each line ending in "\n"
  // The opening line of the first fenced block that is not marked json, when
  // the section has no json block (its content is then not read).
  std::optional<std::string> other_fence;
  // The opening line of the first fenced block before the json block, where
  // it is not marked json but looks like the level's own block (marked
  // "json" after another fence, as "~~~json", or its content beginning with
  // "{"): the json block after it is read in its place.
  std::optional<std::string> passed_fence;
  bool operator==(const MasterSection&) const = default;
};

// Fenced blocks, as every reader of a master sees them: a line that, after
// its leading white space, begins with three or more backticks or tildes (a
// backtick line's info string holding no backtick) opens one, closed by a
// line of at least as many of the same character and nothing else but white
// space, or by the end of the text. A json block (a line beginning "```json"
// or "``` json", json in any letter case) closes at the first line that
// begins with three backticks.
// Inside a fenced block a "## " line is text: sections start and end only
// outside them.
class FenceScan {
public:
  // The next line of the text, without its line end.
  void line(std::string_view line);
  // Inside a fenced block after the lines so far.
  bool open() const { return ch_ != 0; }
  // The line that closes the open block.
  std::string closing() const;
  // The open block's fence character and length, and whether it is a json
  // block (closed by any line beginning with three backticks).
  char fence() const { return ch_; }
  std::size_t length() const { return len_; }
  bool json() const { return json_; }

private:
  char ch_ = 0;
  std::size_t len_ = 0;
  bool json_ = false;
};
// The line that closes the fenced block `text` leaves open at its end; none
// when it leaves none open.
std::optional<std::string> unclosed_fence(std::string_view text);
// `text` (a master's, as a compile reads it) appended to the master text
// `joined` as a compile joins the masters: after "\n\n" unless `joined` is
// still empty, and a fenced block it leaves open closed after it, so that
// no block runs from one master into the next. Returns where it starts.
std::size_t join_master_text(std::string& joined, std::string_view text);

// Cuts the text into its sections, in text order (no JSON is read).
std::vector<MasterSection> split_master(std::string_view text);

// Each section of the text as split_master cuts it, without copying its
// block: where its heading line starts, its name, whether it is a component,
// a digest of its json block alone (its bytes as split_master gives them;
// the heading apart, so that a renamed heading keeps it) and the digest an
// earlier version took of the name and block together.
struct SectionMark {
  std::size_t start = 0;
  std::string name;
  bool component = false;
  std::string digest;
  std::string named_digest;
};
std::vector<SectionMark> mark_sections(std::string_view text);

// Where each section of the text stands, as split_master cuts it, in byte
// offsets: its heading line from `start` to `body`, its first json block with
// both fences from `block` to `block_end` (npos for both when it has none;
// an unclosed block runs to the end of the text), and its end (the next
// heading line, or the end of the text). What lies between the heading line
// and the block, after the block, and before the first heading, the reader
// passes over.
struct SectionSpan {
  static constexpr std::size_t npos = std::string_view::npos;
  std::size_t start = 0, body = 0;
  std::size_t block = npos, block_end = npos;
  std::size_t end = 0;
  bool component = false;
};
std::vector<SectionSpan> section_spans(std::string_view text);

// The lines (from 1) that open a json block no section reads where it
// looks like a level's whose heading was written wrong: one before the
// first heading, or one after a "#" line that is no "## " heading (as
// "##第 2 关" or "### 第 2 关"). A json example among a section's notes
// otherwise, or inside another fenced block, is the notes' own.
std::vector<std::size_t> stray_json_blocks(std::string_view text);

// A "## " line inside a fenced block the sections do not read as their
// json block: text, no section.
struct FencedHeading {
  std::size_t line = 0;        // its line, from 1
  std::size_t start = 0;       // where that line starts
  std::size_t fence_line = 0;  // the line that opens the block, from 1
  std::string fence;           // that line, trimmed
  std::string closing;         // the line that would close the block
  bool in_json = false;        // the block is a json block (no section's)
  std::string title, name;     // as a heading there would give them
  bool component = false;
  // Almost surely a level the block swallowed: a json block follows it
  // inside a block of three backticks alone (which holds none whole: its
  // closing line closes the outer block), or it stands inside a json block
  // no section reads.
  bool slip = false;
  // The block runs to the end of the text.
  bool to_end = false;
};
std::vector<FencedHeading> fenced_headings(std::string_view text);

// The refusal of a run (`run`: "编译" or "保存") that would do `fate` to a
// stored level whose heading `h` a fenced block swallowed; `where` names its
// master ("正本「…」：", or "正本"), whose first line is line `from` + 1 of
// the text `h` was found in.
std::string swallowed_heading_refusal(const FencedHeading& h, std::string_view where, std::size_t from,
                                      std::string_view fate, std::string_view run);

// Reads every section: components are checked, levels lowered. Throws the
// first failure's message.
ParsedMaster parse_master(std::string_view text);

// What the last compile knew, for the ids of levels written without one: a
// level keeps the id its place gives where the stored level of that id has
// its name, or the last record does not know its name (or the text holds
// the name twice); otherwise it keeps the id the last record gave the level
// of its name, unless another level gives itself that id. A master added,
// removed or reordered by hand thus moves no level onto another's row.
struct KnownLevels {
  std::map<std::string, std::string> recorded;  // level name → id, from the last record
  std::map<std::string, std::string> stored;    // stored level id → its name in the text
  std::map<std::string, std::size_t> stored_at; // stored level id → its place in the database's order
  std::set<std::string> made_in_editor;         // stored levels no text ever held
  std::vector<std::string> order;               // the last record's level names, in its order
  std::optional<std::set<std::string>> files;   // the masters the last compile or save knew
};
// The level's explicit id, else, as `known` decides, the id the last record
// gave it or "lv_c" and its position from 0. Where that is another level's
// explicit id (a level written with the id of the place it had before a
// master was added or kept before it), or the place's row was made in the
// editor (a level the text holds for the first time never takes it), the
// level takes the first "lv_c<n>" from the number of levels up that no level
// of the text takes and `avoid` (the ids of the stored levels) does not hold.
std::vector<std::string> level_ids(const std::vector<LevelSpec>& levels, const KnownLevels& known = {},
                                   const std::set<std::string>& avoid = {});
// The same rule over the levels' explicit ids (nullopt: none given) and names.
std::vector<std::string> level_ids(const std::vector<std::optional<std::string>>& explicit_ids,
                                   const std::vector<std::string>& names, const KnownLevels& known,
                                   const std::set<std::string>& avoid);
std::vector<std::string> level_names(const std::vector<LevelSpec>& levels);
// Each level's own id as its text gives it (nullopt: none).
std::vector<std::optional<std::string>> explicit_ids_of(const std::vector<LevelSpec>& levels);

}  // namespace tavik::compile
