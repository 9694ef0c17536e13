#include "engine/engine/artifact/content_pack.hpp"

#include "common/error.hpp"
#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/step_hook.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "engine/engine/artifact/artifact.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

namespace tavik::artifact {

bool id_differs(std::string_view id, const nlohmann::json& value) {
  if (!value.is_object()) return true;
  auto it = value.find("id");
  if (it == value.end() || !it->is_string()) return true;
  return it->get_ref<const std::string&>() != id;
}

}  // namespace tavik::artifact

namespace tavik::content_pack {

namespace fs = std::filesystem;
using nlohmann::json;

bool is_valid_asset_id(std::string_view id) {
  std::string_view t = text::trim(id);
  std::size_t count = text::code_point_count(t);
  if (count < 1 || count > 64) return false;
  if (t.find("..") != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos < t.size()) {
    std::size_t before = pos;
    auto cp = text::next_code_point(t, pos);
    if (!cp) {
      // An invalid byte is no character of the forbidden sets.
      if (pos == before) ++pos;
      continue;
    }
    char32_t c = *cp;
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return false;
      default:
        break;
    }
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

std::string to_backslashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

namespace {

// Never destroyed: an interrupt's thread may meet it while the process ends.
StepHook& step_hook() {
  static auto* h = new StepHook;
  return *h;
}

}  // namespace

void set_pack_step_hook(std::function<void(std::string_view step)> hook) { step_hook().set(std::move(hook)); }

void write_pack_file(const fsx::Dir& pack, std::string_view relative, std::string_view bytes,
                     ContentPackReport& report, const std::function<void()>& check) {
  if (check) check();
  // Every piece must be a plain name; the folders on the way are made and
  // entered by descriptor from the pack folder, so a link among them fails
  // the write instead of leading out.
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    pieces.emplace_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const auto& piece : pieces)
    if (!fsx::is_plain_name(piece)) throw Error(fmt::format("内容包路径不合法：{}", relative));
  std::optional<fsx::Dir> sub;
  if (const std::size_t slash = relative.rfind('/'); slash != std::string_view::npos)
    sub = pack.descend(relative.substr(0, slash), true);
  const fsx::Dir* at = sub ? &*sub : &pack;
  // Written a piece at a time, a stop asked between pieces: a stop met
  // within the file ends its writing, and the writer removes its temporary
  // file.
  try {
    fsx::write_at_checked(*at, pieces.back(), bytes, [&] {
      step_hook().reach(relative);
      if (check) check();
    });
  } catch (const Error& e) {
    if (check) check();  // a stop met within the file is what ends the export
    throw Error(fmt::format("写文件失败 {}：{}", (at->path() / pieces.back()).string(), e.message()));
  }
  report.files.emplace_back(relative);
  report.bytes += bytes.size();
}

std::string encode_frames_file(std::uint32_t width, std::uint32_t height,
                               const std::vector<std::vector<std::uint8_t>>& frames) {
  if (width == 0 || height == 0) throw Error(fmt::format("格阵尺寸为 0（{}×{}）", width, height));
  if (width > 65535 || height > 65535) throw Error(fmt::format("格阵尺寸超出 vrkf 上限（{}×{}）", width, height));
  if (frames.size() > 0xFFFFFFFFull) throw Error(fmt::format("帧数超出 vrkf 上限：{}", frames.size()));
  const std::uint64_t frame_len = std::uint64_t{width} * height * 3;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() != frame_len) {
      throw Error(fmt::format("第 {} 帧长度不对：期望 {} 字节（{}×{}×3），实际 {}", i + 1, frame_len, width, height,
                              frames[i].size()));
    }
  }
  const auto count = static_cast<std::uint32_t>(frames.size());
  std::string out;
  out.reserve(16 + frames.size() * frame_len);
  auto put16 = [&](std::uint32_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  out.append("VRKF", 4);
  out.push_back(1);
  out.push_back(0);
  put16(width);
  put16(height);
  put16(0);
  put16(count >> 16);
  put16(count & 0xFFFF);
  for (const auto& f : frames) out.append(reinterpret_cast<const char*>(f.data()), f.size());
  return out;
}

std::optional<std::string> place_in_project(const fs::path& root, const fs::path& target) {
  return fsx::place_within(root, target);
}

namespace {

std::string pretty(const json& value) { return tavik::json::dump_pretty(value); }

// The largest manifest read: it lists plays and transition slots.
constexpr std::size_t kMaxManifestBytes = 16u << 20;

// The existing manifest, or nullopt when there is none. A manifest that is
// there but cannot be read, is not JSON or is no object is refused: replacing
// it with a fresh one would drop every other play of the pack.
std::optional<json> read_manifest(const fsx::Dir& pack) {
  const fs::path path = pack.path() / "manifest.json";
  std::optional<std::string> text;
  try {
    text = fsx::read_at(pack, "manifest.json", kMaxManifestBytes);
  } catch (const Error& e) {
    throw Error(fmt::format("内容包清单无法读取 {}：{}", path.string(), e.message()));
  }
  if (!text) return std::nullopt;
  if (tavik::json::nests_too_deep(*text)) {
    throw Error(fmt::format("内容包清单嵌套太深（上限 {} 层）：{}", tavik::json::kMaxDepth, path.string()));
  }
  json value = tavik::json::parse_generic(*text);
  if (value.is_discarded()) throw Error(fmt::format("内容包清单不是有效的 JSON：{}", path.string()));
  if (!value.is_object()) throw Error(fmt::format("内容包清单不是 JSON 对象：{}", path.string()));
  return value;
}

// The pack folder: from `root` by descriptor when it lies in that project
// (made there when missing), else where it is; a new one outside a project
// is made and held in one step (made anew, `made` set), so a link or another
// folder exchanged for it meanwhile leads nothing elsewhere.
struct PackFolder {
  fsx::Dir dir;
  std::optional<fsx::MadeFolder> made;
};

// `own`: what of its own the clean-up of a new pack folder could not remove
// or reach ("" for nothing).
Error pack_replaced(const fs::path& pack_dir, const std::string& own = {}) {
  return Error(ErrorKind::folder_replaced,
               fmt::format("内容目录在导出时被换成了链接或别的文件夹，已放弃导出：{}（没有写到别处）{}", pack_dir.string(),
                           own.empty() ? "" : "；" + own));
}

// Removes the writer's temporary files that writes of this computer no
// longer running (a killed export) left in the folders a pack's export
// writes: the pack itself, its plays, its media and its transitions.
void remove_dead_pack_temps(const fsx::Dir& pack) {
  const auto removed =
      fsx::remove_dead_temps_in(pack, {{"", false}, {"plays", true}, {"media", false}, {"common/transition", true}});
  for (const auto& rel : removed)
    log::warn("export_pack", fmt::format("清理了上次中断的导出留下的临时文件：{}", (pack.path() / rel).string()));
}

PackFolder open_pack(const fs::path& pack_dir, const fs::path& root) {
  PackFolder out;
  try {
    if (!root.empty()) {
      if (auto rel = place_in_project(root, pack_dir)) {
        out.dir = fsx::open_dir_within(root, rel->empty() ? root : root / fs::u8path(*rel), true);
        return out;
      }
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(pack_dir, ec))) {
      out.dir = fsx::open_root(pack_dir);
      return out;
    }
    out.made = fsx::make_folders(pack_dir, true);
    // Made meanwhile by another program: used as it stands, as one that was there.
    out.dir = out.made ? out.made->dir.dup() : fsx::open_root(pack_dir);
    return out;
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::outside_project) throw;
    if (e.kind() == ErrorKind::folder_replaced) throw pack_replaced(pack_dir);
    throw Error(fmt::format("创建内容目录失败 {}：{}", pack_dir.string(), e.message()));
  }
}

ContentPackReport fill_pack(const fsx::Dir& pack, const artifact::Artifact& artifact, const ContentPackRequest& request,
                            const std::string& play_id, const PackSteps& steps);

}  // namespace

ContentPackReport write_content_pack(const fs::path& pack_dir, const artifact::Artifact& artifact,
                                     const ContentPackRequest& request, const fs::path& root, const PackSteps& steps) {
  const std::string play_id(request.play_id);
  if (!is_valid_asset_id(play_id) || !fsx::is_plain_name(play_id)) {
    throw Error(fmt::format("玩法目录名不能用：{}（别带路径分隔符）", play_id));
  }
  // One slot holds one clip: two clips for the same slot would overwrite each
  // other's frames. Checked before anything is written.
  {
    std::set<std::string> slots;
    for (const auto& clip : artifact.clips) {
      std::string slot = clip.slot.value_or("");
      if (!is_valid_asset_id(slot) || clip.frames.empty()) continue;
      if (!slots.insert(slot).second) throw Error(fmt::format("转场槽位「{}」有两个片段，只能放一个", slot));
    }
  }
  PackFolder folder = open_pack(pack_dir, root);
  if (!folder.made) {
    remove_dead_pack_temps(folder.dir);
    return fill_pack(folder.dir, artifact, request, play_id, steps);
  }
  // A new pack that fails is taken back (what was made, and only that); so
  // is one whose folder, or a folder made in it, no longer stands where it
  // was made.
  try {
    ContentPackReport report = fill_pack(folder.dir, artifact, request, play_id, steps);
    if (!fsx::leads_to(pack_dir, folder.made->dir) || fsx::made_moved(*folder.made)) throw pack_replaced(pack_dir);
    return report;
  } catch (const std::exception& e) {
    const bool replaced = error_kind(e) == ErrorKind::folder_replaced ||
                          !fsx::leads_to(pack_dir, folder.made->dir) || fsx::made_moved(*folder.made);
    folder.dir = fsx::Dir();
    const fsx::MadeLeft left = fsx::remove_made_left(*folder.made);
    if (replaced) throw pack_replaced(pack_dir, left.for_refusal());
    throw;
  }
}

namespace {

ContentPackReport fill_pack(const fsx::Dir& pack, const artifact::Artifact& artifact, const ContentPackRequest& request,
                            const std::string& play_id, const PackSteps& steps) {
  const std::function<void()>& check = steps.check;
  // Read the manifest before writing, so a refused one leaves the pack as it was.
  std::optional<json> existing = read_manifest(pack);

  ContentPackReport report;
  const std::string play_dir = "plays/" + play_id + "/";
  write_pack_file(pack, play_dir + "play.vrka", request.artifact_bytes, report, check);

  auto write_image = [&](const std::optional<PackImage>& image) -> std::string {
    if (!image) return std::string();
    std::string rel = play_dir + std::string(image->file_name);
    if (!fsx::is_plain_name(image->file_name)) throw Error(fmt::format("内容包路径不合法：{}", rel));
    write_pack_file(pack, rel, image->bytes, report, check);
    return rel;
  };
  const std::string poster = write_image(request.poster);
  const std::string promo = write_image(request.promo);

  std::vector<std::pair<std::string, std::string>> transitions;
  for (const auto& clip : artifact.clips) {
    std::string slot = clip.slot.value_or("");
    if (!is_valid_asset_id(slot) || !fsx::is_plain_name(slot)) {
      report.warnings.push_back(fmt::format("片段「{}」槽位名不合法，已跳过", clip.name));
      continue;
    }
    if (clip.frames.empty()) continue;
    std::string frames_file;
    try {
      frames_file = encode_frames_file(artifact.width, artifact.height, clip.frames);
    } catch (const Error& e) {
      throw Error(fmt::format("片段 {} 编码失败：{}", slot, e.message()));
    }
    const std::string dir = "common/transition/" + slot + "/";
    write_pack_file(pack, dir + "frames.vrkf", frames_file, report, check);
    json index = {{"fps", 0},
                  {"frames", clip.frames.size()},
                  {"height", artifact.height},
                  {"name", clip.name},
                  {"schema", 1},
                  {"width", artifact.width}};
    write_pack_file(pack, dir + "index.json", pretty(index), report, check);
    transitions.emplace_back(slot, dir + "index.json");
  }

  for (const auto& m : request.media) {
    if (!is_valid_asset_id(m.id)) {
      report.warnings.push_back(fmt::format("素材 id 不合法，已跳过：{}", m.id));
      continue;
    }
    std::string file = std::string(m.id) + "." + std::string(m.ext);
    if (!fsx::is_plain_name(file) || m.ext.find("..") != std::string_view::npos ||
        m.ext.find_first_of("/\\") != std::string_view::npos) {
      report.warnings.push_back(fmt::format("素材文件名不合法，已跳过：{}", file));
      continue;
    }
    write_pack_file(pack, "media/" + file, m.bytes, report, check);
  }

  // Manifest merge; written last.
  json manifest = existing ? std::move(*existing) : json::object({{"schema", 1}});
  json plays = json::array();
  if (auto it = manifest.find("plays"); it != manifest.end() && it->is_array()) {
    for (auto& p : *it) {
      if (artifact::id_differs(play_id, p)) plays.push_back(std::move(p));
    }
  }
  plays.push_back(json{{"id", play_id},
                       {"name", std::string(request.name)},
                       {"package", play_dir + "play.vrka"},
                       {"poster", poster},
                       {"promo", promo},
                       {"tags", json::array()},
                       {"version", std::string(request.version)}});
  json transitions_obj = json::object();
  json standby = "";
  if (auto it = manifest.find("common"); it != manifest.end() && it->is_object()) {
    if (auto t = it->find("transitions"); t != it->end() && t->is_object()) transitions_obj = std::move(*t);
    if (auto s = it->find("standby"); s != it->end()) standby = std::move(*s);
  }
  for (auto& [slot, path] : transitions) transitions_obj[slot] = path;
  manifest["schema"] = 1;
  manifest["plays"] = std::move(plays);
  manifest["common"] = json{{"standby", std::move(standby)}, {"transitions", std::move(transitions_obj)}};
  // The manifest makes the play part of the pack: a stop before it leaves
  // the manifest as it was, one meanwhile waits for it.
  const std::string manifest_text = pretty(manifest);
  const auto write_manifest = [&] { write_pack_file(pack, "manifest.json", manifest_text, report); };
  if (steps.commit) steps.commit(write_manifest);
  else write_manifest();
  return report;
}

}  // namespace

}  // namespace tavik::content_pack
