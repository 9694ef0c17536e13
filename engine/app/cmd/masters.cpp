// Master files seen by the synchronisation: their labels, which of them
// changed since the last compile, and the synchronisation's result texts.
#include "engine/app/cmd/cmd.hpp"

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/dir.hpp"
#include "engine/engine/compile/base.hpp"
#include "engine/engine/compile/files.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace tavik::cmd {

namespace fs = std::filesystem;

std::string master_label(const fs::path& master) {
  auto fallback = [&] { return master.has_filename() ? text::to_valid_utf8_lossy(master.filename().string()) : ""; };
  auto content = compile::try_read_master(master);
  if (!content) return fallback();
  // The first heading as the compile reads headings (none inside a fenced
  // block).
  const auto spans = compile::section_spans(*content);
  if (spans.empty()) return fallback();
  std::string_view line = std::string_view(*content).substr(spans[0].start, spans[0].body - spans[0].start);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view h = text::trim_start(line);
  while (!h.empty() && h.front() == '#') h.remove_prefix(1);
  h = text::trim(h);
  static constexpr std::string_view kDot = "\u00B7";
  auto dot = h.find(kDot);
  if (dot == std::string_view::npos) return fallback();
  std::string_view piece = h.substr(dot + kDot.size());
  piece = piece.substr(0, piece.find(kDot));
  piece = text::trim(piece);
  return piece.empty() ? fallback() : std::string(piece);
}

namespace {

// Whether a master holds a level (a file of notes or components does not).
bool holds_level(const std::string& text) {
  const auto sections = compile::split_master(text);
  return std::any_of(sections.begin(), sections.end(), [](const compile::MasterSection& s) { return !s.component; });
}

}  // namespace

std::vector<fs::path> changed_masters(const fs::path& project_dir, store::Pool* db, ChangedMasters* found) {
  std::vector<fs::path> changed;
  // The record as the file holds it, or, without a usable file, the copy of
  // the last one the database keeps. Without either (never compiled) the
  // database is the only copy the editor has worked on: nothing is compiled
  // over it, the export writes it to the masters.
  const compile::LoadedRecord loaded = compile::load_compiled_record(project_dir);
  std::optional<compile::CompiledIndex> record;
  if (loaded.found) record = loaded.index;
  else if (db) record = compile::stored_compiled_record(*db);
  if (!record) return changed;
  // The record file's time, when there is one: a master of unknown bytes
  // written after it was changed.
  std::optional<struct stat> record_time;
  if (loaded.found) {
    struct stat rs {};
    try {
      const fsx::Dir root = fsx::open_root(project_dir);
      const auto state = root.try_sub(".vrk");
      if (state && ::fstatat(state->fd(), "compiled.json", &rs, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(rs.st_mode))
        record_time = rs;
    } catch (const Error&) {
    }
    if (!record_time) return changed;
  }
  // The masters' bytes as the last compile read them or the last save left
  // them: where known, they decide, whatever the file times say.
  const compile::LevelDigests states =
      db ? compile::stored_level_digests(*db, compile::kMasterStatesKey) : compile::LevelDigests{};
  const auto masters = list_masters(project_dir);
  std::set<std::string> present;
  for (const auto& m : masters) present.insert(m.filename().string());
  // The masters as a compile reads them now, and the levels each holds.
  std::vector<std::optional<std::string>> texts, bytes;
  std::string joined;
  std::vector<compile::MasterFile> starts;
  for (const auto& m : masters) {
    bytes.emplace_back();
    texts.emplace_back();
    try {
      bytes.back() = compile::master_bytes(m);
      texts.back() = compile::master_text(*bytes.back());
    } catch (const Error&) {
    }
    if (!texts.back()) continue;
    starts.push_back({m.filename().string(), compile::join_master_text(joined, *texts.back())});
  }
  // Content as well as time: a master whose levels a compile would now
  // fingerprint otherwise than the record holds was changed, whatever its
  // file time (a hand edit put back with an older time).
  std::optional<compile::CompilePreview> now;
  if (db && !joined.empty()) now = compile::preview_compile(*db, joined, project_dir, &starts);
  std::optional<compile::LevelBases> bases;
  if (found && now) bases = compile::LevelBases::load(*db, *record);
  const std::set<std::pair<std::string, std::uint64_t>> recorded(record->levels.begin(), record->levels.end());
  std::size_t at = 0;  // the first level of the next master in `now`
  for (std::size_t i = 0; i < masters.size(); ++i) {
    const auto& m = masters[i];
    bool differs = false;
    std::vector<std::string> levels;  // its levels whose text differs from their base
    if (now && texts[i]) {
      std::size_t held = 0;
      for (const auto& s : compile::split_master(*texts[i]))
        if (!s.component) ++held;
      for (std::size_t k = at; k < at + held && k < now->record.levels.size(); ++k) {
        differs = differs || !recorded.count(now->record.levels[k]);
        if (bases && bases->text_changed(now->ids[k], now->record.levels[k].second))
          levels.push_back(now->record.levels[k].first);
      }
      at += held;
    }
    bool is_changed = false;
    if (!states.empty() && bytes[i]) {
      // Known by its bytes: changed where they are not the ones recorded
      // (under its name, or under the name of a master renamed since).
      is_changed = project::master_bytes_known(states, m.filename().string(), compile::master_state(*bytes[i]),
                                               present) != project::MasterBytes::as_left;
    } else if (db && !now) {
      // Bytes not known and the text does not compile (a master copied with
      // its level's id, say): compiled first, so that the save refuses it
      // and keeps it rather than writing over it.
      is_changed = true;
    } else {
      struct stat ms {};
      // A master whose time cannot be read is not known to be compiled; one
      // with the record's own time may have been written after it within the
      // same clock tick of the file system.
      const bool touched =
          record_time && (::stat(m.c_str(), &ms) != 0 || std::tie(ms.st_mtim.tv_sec, ms.st_mtim.tv_nsec) >=
                                                              std::tie(record_time->st_mtim.tv_sec, record_time->st_mtim.tv_nsec));
      is_changed = touched || differs;
    }
    if (!is_changed) continue;
    changed.push_back(m);
    if (!found) continue;
    if (!levels.empty()) found->labels.insert(found->labels.end(), levels.begin(), levels.end());
    else if (texts[i] && holds_level(*texts[i])) found->labels.push_back(master_label(m));
  }
  return changed;
}

std::string md_sync_json(const MdSyncDto& dto) {
  nlohmann::ordered_json j;
  j["files"] = dto.files;
  j["removed"] = dto.removed;
  j["warnings"] = dto.warnings;
  j["compiled"] = dto.compiled;
  j["audioClips"] = dto.audio_clips;
  return j.dump();
}

std::string md_sync_text(const MdSyncDto& dto) {
  std::string s = "已同步 " + std::to_string(dto.files) + " 份正本";
  if (dto.removed > 0) s += "，删除旧文件 " + std::to_string(dto.removed);
  return s;
}

}  // namespace tavik::cmd
