#pragma once
// Media import: each distinct content is stored once in the project's media
// folder, named by its SHA-256, classified by its extension, measured when
// it is audio, and recorded as a resource row. Also reads stored media back
// and resolves the audio references of level sources.
#include "engine/engine/store/types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::store {
class Pool;
}
namespace tavik::fsx {
class Dir;
}

namespace tavik::resource {

struct Imported {
  store::Resource resource;
  bool reused = false;  // the content already had a row, returned unchanged
};

// Checks a file before it is imported: a folder is refused as a folder
// ("这是文件夹，不是文件：{}"), a missing file as missing; a file whose
// extension makes it a sound must decode as one ("声音文件解不开：{}（{}）").
// Throws Error naming the file.
void check_importable(const std::filesystem::path& source);

// The largest sound imported: a sound is read whole to be measured and
// checked. Other media are streamed into the media folder whatever their size.
inline constexpr std::uint64_t kMaxAudioImportBytes = 512u << 20;

// What an import that may be stopped is given: `check` is called between
// its steps (and while a file is copied, and once the stored file has taken
// its name); throwing stops it there. The row goes in through `commit`
// (handed the step that writes it). None: neither. An import that stops or
// fails before its row is in leaves nothing it made: its temporary file is
// removed, and so is a stored file it placed where none stood (unless a row
// holds that content by then).
struct ImportSteps {
  std::function<void()> check;
  std::function<void(const std::function<void()>&)> commit;
};

// For tests: called with the name of each step an import reaches:
// "import-copying" (before each piece of a file is copied, and before a
// sound's row is looked up), "import-placed" (the stored file has taken its
// name, its row not yet written). Empty: none.
void set_import_step_hook(std::function<void(std::string_view step)> hook);

// Stores the file at `source` in `media_dir` and records it. Throws Error.
Imported import_file(store::Pool& pool, const std::filesystem::path& media_dir,
                     const std::filesystem::path& source, const ImportSteps& steps = {});

// Removes the temporary files that imports of runs no longer alive on this
// computer left in `media_dir` (the atomic writer's, fsx::remove_dead_temps);
// returns their names. Never throws.
std::vector<std::string> remove_dead_import_temps(const std::filesystem::path& media_dir);

// Path of the stored file of resource `id` (whether or not it exists).
std::filesystem::path resource_path(store::Pool& pool, const std::filesystem::path& media_dir,
                                    const std::string& id);

// Bytes of the stored file of resource `id`, as read_stored reads them under
// the bound `max`; a missing row or file is "素材不存在：{id}" /
// "读素材失败（{path}）：…", a file past `max` the refusal naming the bound
// ("{path}：文件过大（{size} 字节，上限 {max} 字节），不读").
std::string read_resource(store::Pool& pool, const std::filesystem::path& media_dir, const std::string& id,
                          std::size_t max);

// The stored file of resource `id`, read once by descriptor: the media folder
// is entered from the project folder above it and the file opened in it
// without following a link, its type and size looked at on the open file
// (fstat) before anything is read. nullopt when the row, the media folder or
// the file is missing, or when the file is past `max` bytes (then `size` is
// set past `max`). Refusals: a link on the way or at the file (also one
// swapped in meanwhile) "路径越界：「…」是链接，…", else
// "读素材失败（{path}）：{why}".
std::optional<std::string> read_stored(store::Pool& pool, const std::filesystem::path& media_dir,
                                       const std::string& id, std::size_t max, std::uint64_t& size);

// The resource a level's audio reference names: by id first, then by a
// name that exactly one resource carries. Throws Error listing the choices.
store::Resource resolve_audio_ref(const std::vector<store::Resource>& resources, std::string_view reference);

struct MediaType {
  std::string_view kind;  // audio, image, video, font, file
  std::string_view mime;
};
// Kind and MIME type of an extension (ASCII case ignored).
MediaType mime_for_ext(std::string_view ext);

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

// Length of an audio file in milliseconds: first from what its container
// states (read at `path`), else by decoding `bytes`; nullopt when neither works.
std::optional<std::uint32_t> audio_duration_ms(const std::filesystem::path& path, std::string_view bytes);

// "res_" and 12 lower-case hexadecimal digits of a random 48-bit number.
std::string new_resource_id();

// "<hash>.<ext>", or "<hash>.bin" when the extension is absent or blank.
std::string stored_file_name(std::string_view hash, const std::optional<std::string>& ext);

// The media folder `media_dir`, made when missing and opened by descriptor
// from the project folder above it; a link or a file on the way is refused,
// naming it ("创建素材目录失败：{}").
fsx::Dir media_folder(const std::filesystem::path& media_dir);

// True for the ids of the standard step sounds ("res_std_…").
bool is_std_resource(std::string_view id);

}  // namespace tavik::resource
