#include "engine/engine/project/resource.hpp"

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/step_hook.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "engine/engine/audio/audio.hpp"
#include "engine/engine/project/resource_scans.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <random>

namespace tavik::resource {

namespace fs = std::filesystem;

MediaType mime_for_ext(std::string_view ext) {
  std::string e(ext);
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (e == "mp3") return {"audio", "audio/mpeg"};
  if (e == "wav") return {"audio", "audio/wav"};
  if (e == "ogg") return {"audio", "audio/ogg"};
  if (e == "flac") return {"audio", "audio/flac"};
  if (e == "png") return {"image", "image/png"};
  if (e == "jpg" || e == "jpeg") return {"image", "image/jpeg"};
  if (e == "gif") return {"image", "image/gif"};
  if (e == "svg") return {"image", "image/svg+xml"};
  if (e == "mp4") return {"video", "video/mp4"};
  if (e == "ttf") return {"font", "font/ttf"};
  if (e == "otf") return {"font", "font/otf"};
  return {"file", "application/octet-stream"};
}

std::string sha256_hex(std::string_view bytes) { return hash::sha256_hex(bytes); }

std::string new_resource_id() {
  static thread_local std::random_device rd;
  const std::uint64_t v = ((std::uint64_t{rd()} << 32) | rd()) & 0xFFFF'FFFF'FFFFull;
  return fmt::format("res_{:012x}", v);
}

std::string stored_file_name(std::string_view hash, const std::optional<std::string>& ext) {
  if (ext && !text::trim(*ext).empty()) return fmt::format("{}.{}", hash, *ext);
  return fmt::format("{}.bin", hash);
}

bool is_std_resource(std::string_view id) { return text::starts_with(id, "res_std_"); }

fsx::Dir media_folder(const fs::path& media_dir) {
  const fs::path project = media_dir.has_parent_path() ? media_dir.parent_path() : fs::path(".");
  try {
    return fsx::open_dir_within(project, project / media_dir.filename(), true);
  } catch (const Error& e) {
    throw Error(fmt::format("创建素材目录失败：{}", e.message()));
  }
}

namespace {

// The stored file of a content, checked: the hash must be a content hash and
// the file name one plain piece (the row's columns come from the database
// file). Where it leads is not looked at here: every read and write of it
// goes by descriptor through the media folder, never through a link.
fs::path stored_path(const fs::path& media_dir, std::string_view hash, const std::optional<std::string>& ext) {
  const std::string name = stored_file_name(hash, ext);
  if (store::is_content_hash(hash)) {
    if (auto p = fsx::join_plain(media_dir, {name})) return *p;
  }
  throw Error(ErrorKind::bad_resource_name, fmt::format("素材文件名无效：{}", name));
}

// Writes a sound's bytes as `target` in the media folder; with `keep` a
// file already there is kept.
void store_bytes(const fs::path& media_dir, const fs::path& target, std::string_view bytes, bool keep) {
  const fsx::Dir dir = media_folder(media_dir);
  const std::string name = target.filename().string();
  if (keep && fsx::kind_at(dir, name) == fsx::Kind::file) return;
  try {
    fsx::write_at(dir, name, bytes);
  } catch (const Error& e) {
    throw Error(fmt::format("写素材失败：{}", e.message()));
  }
}

// Extension and stem of a file name: the extension is the text after the
// last dot, except when that dot is the first character.
struct NameParts {
  std::string stem;
  std::optional<std::string> ext;
};

NameParts split_name(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {file_name, std::nullopt};
  return {file_name.substr(0, dot), file_name.substr(dot + 1)};
}

// Never destroyed: an interrupt's thread may meet it while the process ends.
StepHook& step_hook() {
  static auto* h = new StepHook;
  return *h;
}

void reach(std::string_view step) { step_hook().reach(step); }

// Removes the stored file `name` that an import placed and could not
// record, unless a row holds that content by now (another import of it).
void take_back(store::Pool& pool, const fs::path& media_dir, const std::string& name, const std::string& hash) {
  try {
    if (store::find_resource_by_hash(pool, hash)) return;
    const fsx::Dir dir = media_folder(media_dir);
    if (fsx::kind_at(dir, name) == fsx::Kind::file) fsx::remove_at(dir, name);
  } catch (const std::exception&) {
    // What cannot be taken back stays, a file without a row that no level
    // names; the import's own error is the one given.
  }
}

}  // namespace

void set_import_step_hook(std::function<void(std::string_view step)> hook) { step_hook().set(std::move(hook)); }

namespace {

struct SourceFile {
  int fd = -1;
  std::uint64_t size = 0;
  SourceFile() = default;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a file to import without blocking on a FIFO or device, saying what
// stands there when it is no regular file.
void open_source(const fs::path& source, SourceFile& out) {
  out.fd = fsx::open_regular(source);
  if (out.fd < 0) {
    const int e = errno;
    if (e == EISDIR) throw Error(fmt::format("这是文件夹，不是文件：{}", source.string()));
    if (e == ENODEV) throw Error(fmt::format("不是普通文件（管道、设备或套接字），不能导入：{}", source.string()));
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) throw Error(fmt::format("文件不存在：{}", source.string()));
    throw Error(fmt::format("读取文件失败：{}：{}", std::strerror(e), source.string()));
  }
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) throw Error(fmt::format("读取文件失败：{}", std::strerror(errno)));
  out.size = static_cast<std::uint64_t>(st.st_size);
}

std::string size_mb(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1u << 20));
}

// The whole of a sound, refused above kMaxAudioImportBytes before reading.
std::string read_sound(const fs::path& source, SourceFile& f) {
  if (f.size > kMaxAudioImportBytes)
    throw Error(fmt::format("声音文件太大：{} 有 {}，导入上限是 {}（声音要整段读进来检查和计时长）", source.string(),
                            size_mb(f.size), size_mb(kMaxAudioImportBytes)));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(f.size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(fmt::format("读取文件失败：{}", std::strerror(errno)));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxAudioImportBytes)
      throw Error(fmt::format("声音文件太大：{}，导入上限是 {}", source.string(), size_mb(kMaxAudioImportBytes)));
  }
  return bytes;
}

}  // namespace

void check_importable(const fs::path& source) {
  SourceFile f;
  open_source(source, f);
  std::string ext = split_name(source.filename().string()).ext.value_or("");
  if (mime_for_ext(ext).kind != std::string_view("audio")) return;
  std::string bytes = read_sound(source, f);
  std::string why;
  bool too_large = false;
  if (bytes.empty()) {
    why = "文件是空的";
  } else if (audio::decode(bytes, &why, &too_large) || too_large) {
    return;  // a sound too long to keep decoded still is one
  } else if (why.empty()) {
    why = "不是能解码的 WAV / FLAC / Ogg / MP3";
  }
  throw Error(fmt::format("声音文件解不开：{}（{}）", source.string(), why));
}

std::vector<std::string> remove_dead_import_temps(const fs::path& media_dir) {
  try {
    const fs::path project = media_dir.has_parent_path() ? media_dir.parent_path() : fs::path(".");
    auto dir = fsx::try_open_dir_within(project, project / media_dir.filename());
    if (!dir) return {};
    return fsx::remove_dead_temps(*dir, false);
  } catch (const std::exception&) {
    return {};  // a linked or unreadable folder: nothing is removed
  }
}

Imported import_file(store::Pool& pool, const fs::path& media_dir, const fs::path& source, const ImportSteps& steps) {
  const auto check = [&] {
    reach("import-copying");
    if (steps.check) steps.check();
  };
  SourceFile f;
  open_source(source, f);
  if (f.size == 0) throw Error("文件是空的");

  const NameParts parts = split_name(source.filename().string());
  std::optional<std::string> ext;
  if (parts.ext && text::is_valid_utf8(*parts.ext)) {
    ext = *parts.ext;
    for (char& c : *ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const MediaType type = mime_for_ext(ext.value_or(""));

  store::Resource r;
  r.kind = std::string(type.kind);
  r.mime = std::string(type.mime);
  r.ext = ext;
  r.name = (!parts.stem.empty() && text::is_valid_utf8(parts.stem)) ? parts.stem : "素材";

  std::optional<store::Resource> existing;
  // The stored file this import placed where none stood: taken back when the
  // import stops or fails before its row is in.
  std::optional<std::string> placed;
  if (r.kind == "audio") {
    const std::string bytes = read_sound(source, f);
    if (bytes.empty()) throw Error("文件是空的");
    r.hash = sha256_hex(bytes);
    check();
    existing = store::find_resource_by_hash(pool, r.hash);
    if (existing) {
      store_bytes(media_dir, stored_path(media_dir, r.hash, existing->ext), bytes, true);
      return {std::move(*existing), true};
    }
    r.size = static_cast<std::int64_t>(bytes.size());
    r.duration_ms = audio_duration_ms(source, bytes);
    const fs::path target = stored_path(media_dir, r.hash, ext);
    const bool stood = fsx::kind_at(media_folder(media_dir), target.filename().string()) != fsx::Kind::none;
    store_bytes(media_dir, target, bytes, false);
    if (!stood) placed = target.filename().string();
  } else {
    // Streamed: hashed while it is copied into the media folder, then named
    // by its hash (or dropped when that content is stored already).
    const fsx::Dir dir = media_folder(media_dir);
    std::uint64_t copied = 0;
    // A stop met while the file is copied: the writer removes its temporary
    // file, and the stop is what the import ends with.
    std::exception_ptr stopped;
    std::optional<std::string> named;  // the name taken where none stood
    try {
      hash::Sha256 h;
      fsx::atomic_write_named_at(
          dir.fd(), "import",
          [&](int out) {
            char buf[65536];
            for (;;) {
              try {
                check();
              } catch (...) {
                stopped = std::current_exception();
                return EINTR;
              }
              ssize_t n = ::read(f.fd, buf, sizeof buf);
              if (n < 0 && errno == EINTR) continue;
              if (n < 0) return errno;
              if (n == 0) return 0;
              const std::string_view piece(buf, static_cast<std::size_t>(n));
              h.update(piece);
              copied += piece.size();
              if (int e = fsx::write_all(out, piece); e != 0) return e;
            }
          },
          [&]() -> std::string {
            check();
            r.hash = h.hex();
            existing = store::find_resource_by_hash(pool, r.hash);
            const std::string name = stored_path(media_dir, r.hash, existing ? existing->ext : ext).filename().string();
            const fsx::Kind stands = fsx::kind_at(dir, name);
            if (existing && stands == fsx::Kind::file) return {};
            if (stands == fsx::Kind::none) named = name;
            return name;
          },
          media_dir);
    } catch (const Error& e) {
      if (stopped) std::rethrow_exception(stopped);
      check();  // stopped when the file was named
      if (e.kind() == ErrorKind::outside_project || e.kind() == ErrorKind::bad_resource_name) throw;
      throw Error(fmt::format("写素材失败：{}", e.message()));
    }
    if (copied == 0) throw Error("文件是空的");
    if (existing) return {std::move(*existing), true};
    placed = std::move(named);
    r.size = static_cast<std::int64_t>(copied);
  }
  r.id = new_resource_id();
  try {
    // A stop that came while the file took its name is met here.
    reach("import-placed");
    if (steps.check) steps.check();
    if (steps.commit) steps.commit([&] { store::upsert_resource(pool, r); });
    else store::upsert_resource(pool, r);
  } catch (...) {
    if (placed) take_back(pool, media_dir, *placed, r.hash);
    throw;
  }
  if (auto back = store::get_resource(pool, r.id)) return {std::move(*back), false};
  return {std::move(r), false};
}

fs::path resource_path(store::Pool& pool, const fs::path& media_dir, const std::string& id) {
  auto row = store::get_resource(pool, id);
  if (!row) throw Error(fmt::format("素材不存在：{}", id));
  return stored_path(media_dir, row->hash, row->ext);
}

std::optional<std::string> read_stored(store::Pool& pool, const fs::path& media_dir, const std::string& id,
                                       std::size_t max, std::uint64_t& size) {
  size = 0;
  auto row = store::get_resource(pool, id);
  if (!row) return std::nullopt;
  const fs::path path = stored_path(media_dir, row->hash, row->ext);
  const fs::path project = media_dir.has_parent_path() ? media_dir.parent_path() : fs::path(".");
  std::optional<std::string> bytes;
  try {
    auto dir = fsx::try_open_dir_within(project, project / media_dir.filename());
    if (!dir) return std::nullopt;
    bytes = fsx::read_at(*dir, path.filename().string(), max);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::outside_project) throw;
    if (fsx::is_too_large_refusal(e.message())) {
      struct stat st {};
      size = ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max
                 ? static_cast<std::uint64_t>(st.st_size)
                 : static_cast<std::uint64_t>(max) + 1;
      return std::nullopt;
    }
    throw Error(fmt::format("读素材失败（{}）：{}", path.string(), e.message()));
  }
  if (bytes) size = bytes->size();
  return bytes;
}

std::string read_resource(store::Pool& pool, const fs::path& media_dir, const std::string& id, std::size_t max) {
  if (!store::get_resource(pool, id)) throw Error(fmt::format("素材不存在：{}", id));
  std::uint64_t size = 0;
  auto bytes = read_stored(pool, media_dir, id, max, size);
  if (!bytes && size > max) throw Error(fsx::too_large_refusal(resource_path(pool, media_dir, id), size, max));
  if (!bytes)
    throw Error(fmt::format("读素材失败（{}）：{}", resource_path(pool, media_dir, id).string(), std::strerror(ENOENT)));
  return std::move(*bytes);
}

store::Resource resolve_audio_ref(const std::vector<store::Resource>& resources, std::string_view reference) {
  const std::string_view ref = text::trim(reference);
  if (ref.empty()) throw Error("素材引用是空的");
  for (const auto& r : resources)
    if (r.id == ref) return r;

  std::vector<const store::Resource*> named;
  std::size_t pos = 0;
  while (const auto* r = resources_named(resources, ref, pos)) named.push_back(r);
  if (named.size() == 1) return *named.front();
  if (named.size() > 1) {
    std::string ids;
    for (const auto* r : named) {
      if (!ids.empty()) ids += "、";
      ids += r->id;
    }
    throw Error(fmt::format("素材名「{}」有 {} 个同名（{}）；请改写 id（同名素材谁都不该被猜中）", ref, named.size(), ids));
  }

  std::vector<std::string> audio;
  pos = 0;
  while (const auto* r = audio_names(resources, pos)) audio.push_back(r->name);
  std::sort(audio.begin(), audio.end());
  audio.erase(std::unique(audio.begin(), audio.end()), audio.end());
  std::string tail;
  if (audio.empty()) {
    tail = "（库里还没有任何音频，先 `qvx asset import` 或写 `file` 导入）";
  } else {
    std::string joined;
    for (const auto& n : audio) {
      if (!joined.empty()) joined += "、";
      joined += n;
    }
    tail = fmt::format("；可用音频：{}", joined);
  }
  throw Error(fmt::format("素材库里找不到「{}」{}", ref, tail));
}

}  // namespace tavik::resource
