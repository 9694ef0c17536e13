#pragma once
// Folders held open by descriptor. Every create, write, rename and removal
// inside a project is made relative to one of these, opened from the project
// root one piece at a time without following a link (O_NOFOLLOW|O_DIRECTORY),
// so a link anywhere on the way, also one swapped in after a check, makes the
// call fail instead of leading elsewhere.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::fsx {

namespace fs = std::filesystem;

class Dir {
public:
  Dir() = default;
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The folder's path, for messages and for work outside the project only.
  const fs::path& path() const { return path_; }
  // The folder below the root it was opened from ("" for the root itself),
  // pieces joined with "/": how refusals name it.
  const std::string& rel() const { return rel_; }

  // The folder `name` (one plain name) inside this one, made (0755) when
  // missing and `create`. Throws the refusals of open_dir_within.
  Dir sub(std::string_view name, bool create = false) const;
  // As sub() without creating: nullopt when nothing stands at `name`.
  std::optional<Dir> try_sub(std::string_view name) const;
  // The folder `rel` ("a/b": plain names joined with "/") below this one,
  // opened piece by piece as sub() opens each.
  Dir descend(std::string_view rel, bool create = false) const;
  // As descend() without creating: nullopt when a piece is missing.
  std::optional<Dir> try_descend(std::string_view rel) const;

private:
  friend Dir open_root(const fs::path& root);
  Dir(int fd, fs::path path, std::string rel);
  int fd_ = -1;
  fs::path path_;
  std::string rel_;
};

// The root folder itself (a link at the root is followed: the root is what
// the user chose). Error("打开目录 {} 失败：{}").
Dir open_root(const fs::path& root);

// Opens `folder` (lexically under `root`, or `root` itself) piece by piece
// from `root`, making missing pieces when `create`. Refusals name the piece:
// "路径越界：「{rel}」是链接，工程里的文件夹不经由链接读写",
// "路径越界：「{rel}」不是文件夹", "路径越界：{folder} 不在 {root} 里",
// else "打开目录 {} 失败：{}".
Dir open_dir_within(const fs::path& root, const fs::path& folder, bool create);
// As open_dir_within without creating: nullopt when a piece is missing.
std::optional<Dir> try_open_dir_within(const fs::path& root, const fs::path& folder);

// The refusal of a folder below `root` that open_folder_within() failed on
// with `err`: the messages of open_dir_within.
std::string folder_refusal(const fs::path& root, const fs::path& folder, int err);

// What stands at `name` in `dir`, never following a link.
enum class Kind { none, file, folder, link, other };
Kind kind_at(const Dir& dir, std::string_view name);

// Reads the regular file `name` in `dir` (a link there is refused), at most
// `max_bytes` (the opened file's size is looked at before anything is read):
// nullopt when missing. Refusals: too_large_refusal() past the bound,
// link_refusal() for a link, else Error with the system's message.
std::optional<std::string> read_at(const Dir& dir, std::string_view name, std::size_t max_bytes);

// "{shown}：文件过大（{size} 字节，上限 {max} 字节），不读" (without the size
// when the file grew past the bound while it was read).
std::string too_large_refusal(const fs::path& shown, std::optional<std::uint64_t> size, std::size_t max_bytes);
// True when `message` is a too_large_refusal().
bool is_too_large_refusal(std::string_view message);
// "路径越界：「{rel}/{name}」是链接，工程里的文件不经由链接读写".
std::string link_refusal(const Dir& dir, std::string_view name);

// The one atomic writer (atomic_write_at) into `dir`.
void write_at(const Dir& dir, std::string_view name, std::string_view bytes, mode_t mode = 0644);

// Renames `from` in `from_dir` to `to` in `to_dir` (one file system). With
// `replace` false an entry at `to` is kept and the call fails (EEXIST).
// Error("重命名 {} 失败：{}").
void rename_at(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to,
               bool replace = true);

// Removes `name` from `dir`: a file or link (never followed), or a folder
// with everything below it, each folder entered by descriptor. False when
// nothing was there. Error("删除 {} 失败：{}").
bool remove_at(const Dir& dir, std::string_view name);

// The names in `dir`, sorted ("." and ".." left out).
std::vector<std::string> names_at(const Dir& dir);

}  // namespace tavik::fsx
