// Master files seen by the synchronisation: their labels, which of them
// changed since the last compile, and the synchronisation's result texts.
#include "engine/app/cmd.hpp"

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/record.hpp"

namespace tavik::cmd {

namespace fs = std::filesystem;

std::string master_label(const fs::path& master) {
  auto fallback = [&] { return master.has_filename() ? text::to_valid_utf8_lossy(master.filename().string()) : ""; };
  auto content = fsx::try_read_file(master);
  if (!content || !text::is_valid_utf8(*content)) return fallback();
  std::string_view rest = *content;
  for (;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view h = text::trim_start(line);
    if (h.substr(0, 3) == "## ") {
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
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return fallback();
}

std::vector<fs::path> changed_masters(const fs::path& project_dir) {
  auto masters = list_masters(project_dir);
  std::error_code ec;
  auto record_time = fs::last_write_time(compile::compiled_index_path(project_dir), ec);
  std::vector<fs::path> changed;
  // Without a record the database is the only copy the editor has worked
  // on: nothing is compiled over it, the export writes it to the masters.
  if (ec) return changed;
  for (auto& m : masters) {
    std::error_code mec;
    auto t = fs::last_write_time(m, mec);
    // A master whose time cannot be read is not known to be compiled; one
    // with the record's own time may have been written after it within the
    // same clock tick of the file system.
    if (mec || t >= record_time) changed.push_back(m);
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
