#pragma once
// The text form of a master file that both a new project's first level and
// the level export write: the file stem of a level name and a level's section
// with its heading.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tavik::project {

// The project meta row of the masters' bytes as the last compile read them
// or the last save (or the project's creation) left them: file name →
// master_state. A master whose bytes differ was changed since, whatever its
// file time.
inline constexpr const char* kMasterStatesKey = "md_file_states";
// "file:" and the SHA-256 of the bytes, in hexadecimal.
std::string master_state(std::string_view bytes);
// What the recorded bytes (`states`, that row's file name → master_state)
// say of the master `name` whose bytes are `state` now: as left (as
// recorded under its name, or under the name of a master no longer there:
// renamed, its bytes unchanged), changed (its bytes differ from those
// recorded under its name), or unknown (neither its name nor its bytes are
// recorded: added, or renamed and changed, by hand). A master is known by
// its bytes, never by its name alone. `present`: the masters there now.
enum class MasterBytes { as_left, changed, unknown };
MasterBytes master_bytes_known(const std::map<std::string, std::string>& states, const std::string& name,
                               const std::string& state, const std::set<std::string>& present);
// The project meta row naming the levels the last save (or the project's
// creation) wrote from the database: {"ids": [...], "names": [...]}.
inline constexpr const char* kSavedIdsKey = "md_saved_ids";
// The project meta row of each level's base, the row and the text of the
// level as they last agreed (read and moved by compile/base.hpp). A new
// project's first level has one from its making: first_level_base.
inline constexpr const char* kLevelBasesKey = "level_bases";
// The first level of a new project ("cv1", "关卡 1", nothing placed) as its
// master holds it, for a grid of `width` x `height`: the master's text.
std::string first_level_master(std::uint32_t width, std::uint32_t height);
// The base of that level as the project is made: its row untouched and its
// text as first_level_master writes it for the grid (the kLevelBasesKey row).
std::string first_level_base(std::uint32_t width, std::uint32_t height);

// True when the text holds a control character (U+0000 to U+001F, U+007F to
// U+009F) or a line or paragraph separator (U+2028, U+2029): a level name
// with one could not stay on its heading line. Invalid UTF-8 counts too.
bool has_control_character(std::string_view text);

// The name as a heading writes it: each control character (as
// has_control_character counts them) written as a space.
std::string heading_name(std::string_view name);
// The name the level source parser reads back from the heading written for
// `name` at `ordinal`: the piece after the first "·" up to the next,
// trimmed, or the whole title when that piece is empty.
std::string name_read_back(std::uint32_t ordinal, std::string_view name);

// File stem for a level name: each of " * / : < > ? \ | becomes "_", each
// white-space character "-", then dots are trimmed from both ends; an empty
// result becomes "关卡".
std::string sanitize_file_stem(std::string_view name);

// One master section: "## 第 N 关 · name", an empty line, and the level
// object in a fenced json block laid out one member per line. Control
// characters of the name are written as spaces, so the heading stays one line.
std::string format_level_section(std::uint32_t ordinal, std::string_view name,
                                 const nlohmann::json& level);

}  // namespace tavik::project
