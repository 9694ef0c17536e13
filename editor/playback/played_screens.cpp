/*
 * Unpacks the screen pages of an artifact into a folder named after the played version and points
 * the screen windows at it. unpack_played_screens drives the work: unpack_into writes everything
 * into a hidden work folder and swaps it in by renaming, so the final folder changes only once all
 * files have been written. After a success older folders are pruned, the override is set and the
 * windows are reloaded. After a failure the newest folder still present serves as a fallback,
 * without pruning or reloading.
 */
#include "editor/playback/played_screens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"
#include "editor/playback/state.hpp"
#include "editor/playback/windows.hpp"

namespace tavik::playback {

namespace fs = std::filesystem;

namespace {

// The layer between version and screen: a file ends up under label, then this folder, then the
// screen id.
constexpr const char* kScreensFolder = "屏幕";

// Used for clean-up, where a failure must not hide the real outcome; a path that does not exist is
// no error.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The pieces of a recorded "/"-separated path (a backslash separates too, as
// it does where the pages were made); empty pieces are dropped. None when a
// piece is "." or "..", or not a plain name, or nothing remains.
std::optional<std::vector<std::string>> path_pieces(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // After the last piece start is one past the size, which ends the loop. "/css//a.css" gives
  // "css" and "a.css", its two empty pieces being dropped.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty()) {
      if (!fsx::is_plain_name(piece)) return std::nullopt;
      out.emplace_back(piece);
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Ignores the case of ASCII letters, so a digest recorded in capitals matches the computed one.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// When two entries of a screen name the same path, the later one replaces the earlier.
void write_bytes(const fs::path& target, const std::string& bytes) {
  std::error_code ec;
  fs::remove(target, ec);
  fsx::atomic_write(target, bytes);
}

// Steps 1 to 3: build .L.tmp, then swap it in as L.
void unpack_into(const std::vector<artifact::ArtifactScreen>& screens, const fs::path& root, const std::string& label) {
  // The leading dot keeps both work folders out of unpacked_folders. They share the root with the
  // final folder, so the swap only renames and copies nothing.
  const fs::path building = root / fmt::format(".{}.tmp", label);
  const fs::path previous = root / fmt::format(".{}.old", label);
  const fs::path final_dir = root / label;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw Error(fmt::format("建不了 {}：{}", root.string(), ec.message()));
  // Leftovers of an interrupted run have to go: old files would be swapped in with the new ones,
  // and a folder that is not empty cannot be renamed over.
  remove_quietly(building);
  remove_quietly(previous);
  fs::create_directories(building, ec);
  if (ec) throw Error(fmt::format("建不了 {}：{}", building.string(), ec.message()));
  try {
    for (const auto& screen : screens) {
      if (!fsx::is_plain_name(screen.id)) {
        log::warn("screen", fmt::format("屏幕名「{}」不是单纯的文件夹名，跳过", screen.id));
        continue;
      }
      const fs::path screen_dir = building / fs::u8path(kScreensFolder) / fs::u8path(screen.id);
      fs::create_directories(screen_dir);
      for (const auto& file : screen.files) {
        const auto pieces = path_pieces(file.path);
        if (!pieces) continue;
        fs::path target = screen_dir;
        for (const auto& p : *pieces) target /= fs::u8path(p);
        fs::create_directories(target.parent_path());
        if (!fsx::is_within(screen_dir, target)) continue;
        const auto bytes = hash::base64_decode(file.data_b64);
        if (!bytes) throw Error(fmt::format("屏幕「{}」的 {} base64 解不开", screen.id, file.path));
        // Trimmed, so whitespace around the recorded digest does not count as a mismatch.
        const std::string_view recorded = text::trim(file.sha256);
        if (!recorded.empty()) {
          const std::string got = hash::sha256_hex(*bytes);
          if (!same_hex(recorded, got))
            throw Error(fmt::format("屏幕「{}」的 {} 校验失败（产物里记的是 {}，解出来是 {}）", screen.id, file.path,
                                    recorded, got));
        }
        write_bytes(target, *bytes);
      }
    }
  } catch (const Error&) {
    // An Error passes on unchanged and anything else is turned into one; in both cases the
    // half-built folder is removed first.
    remove_quietly(building);
    throw;
  } catch (const std::exception& e) {
    remove_quietly(building);
    throw Error(e.what());
  }
  if (fs::exists(final_dir, ec)) {
    // The old folder is moved aside and not deleted, so it can come back if the second rename
    // fails.
    fs::rename(final_dir, previous, ec);
    if (ec) {
      remove_quietly(building);
      throw Error(fmt::format("换不下旧的屏幕页 {}：{}", final_dir.string(), ec.message()));
    }
  }
  fs::rename(building, final_dir, ec);
  if (ec) {
    std::error_code ignored;
    // Uses an error code of its own, so ec still holds the reason of the failed swap for the
    // message below.
    if (fs::exists(previous, ignored)) fs::rename(previous, final_dir, ignored);
    remove_quietly(building);
    throw Error(fmt::format("屏幕页换不上 {}：{}", final_dir.string(), ec.message()));
  }
  // Only now is the old copy no longer needed for a way back.
  remove_quietly(previous);
}

// The folders under the root whose names do not begin with ".", newest
// modification time first (among equal times the one listed last first).
std::vector<fs::path> unpacked_folders(const fs::path& root) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A root that is missing or cannot be read counts as having no folders.
  if (ec) return {};
  for (const auto& entry : it) {
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    // If the time cannot be read, the library returns its smallest value, so the folder ranks as
    // the oldest.
    found.emplace_back(entry.last_write_time(e2), entry.path());
  }
  // Reading a stable ascending sort backwards puts the later listed of two equal times first; a
  // stable descending sort would not.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (auto i = found.rbegin(); i != found.rend(); ++i) out.push_back(i->second);
  return out;
}

}  // namespace

fs::path screens_unpack_root() { return sys::private_temp_dir() / "vrk_play_screens"; }

std::string version_label(const std::optional<std::string>& version) {
  std::string label = version ? *version : std::string("latest");
  // "1/2:b" becomes "1_2_b". Working byte by byte does not harm UTF-8 names, since the bytes of
  // their multi-byte characters never equal an ASCII one.
  for (char& c : label)
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  return label;
}

void unpack_played_screens(const std::vector<artifact::ArtifactScreen>& screens, const std::string& label,
                           const fs::path& root) {
  try {
    if (!fsx::is_plain_name(label)) throw Error(fmt::format("版本名「{}」不能当文件夹名", label));
    unpack_into(screens, root, label);
  } catch (const std::exception& e) {
    const auto folders = unpacked_folders(root);
    // This can be an earlier copy of the same label, since a failed unpack leaves or restores it.
    const std::optional<fs::path> fallback = folders.empty() ? std::nullopt : std::optional<fs::path>(folders.front());
    log::info("screen", fmt::format("屏幕页解包失败，沿用上一版（{}）：{}",
                                    fallback ? fallback->filename().string() : std::string("无"), error_text(e)));
    if (fallback) set_screen_root_override_if_empty(*fallback);
    return;
  }
  // Keep the two newest unpacked folders.
  const auto folders = unpacked_folders(root);
  // The list is newest first, so with three folders only the oldest is removed.
  for (std::size_t i = 2; i < folders.size(); ++i) remove_quietly(folders[i]);
  const fs::path final_dir = root / label;
  log::info("screen", fmt::format("已从产物解出 {} 块屏幕页 → {}", screens.size(), final_dir.string()));
  // Set before the reload, so the windows load their pages from the new folder.
  set_screen_root_override(final_dir);
  reload_screen_windows();
}

}  // namespace tavik::playback
