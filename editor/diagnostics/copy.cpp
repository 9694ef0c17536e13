#include "editor/diagnostics/copy.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "common/dir.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::diagnostics {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

bool left_out(std::string_view name) {
  return name.starts_with("data.sqlite") || name.ends_with(".tmp");
}

}  // namespace

void copy_project_dir(const fs::path& source, const fs::path& target, const std::function<void()>& check) {
  // A new target is made and held in one step, filled through what is held,
  // and taken back (what was made, and only that) when the copy fails; one
  // that is there is copied into as it stands.
  std::error_code ec;
  const bool there = fs::exists(fs::symlink_status(target, ec));
  std::optional<fsx::MadeFolder> made;
  fsx::Dir into;
  try {
    if (!there) made = fsx::make_folders(target, false);
    into = made ? made->dir.dup() : fsx::open_root(target);
  } catch (const Error& e) {
    throw Error(e.kind(), fmt::format("建目录失败（{}）：{}", path_text(target), e.message()));
  }
  try {
    copy_project_dir(source, into, check);
  } catch (...) {
    if (made && made->chain.size() > 0) (void)fsx::remove_made(*made);
    throw;
  }
}

namespace {

void copy_project_tree(const fs::path& source, const fsx::Dir* held, const fsx::Dir& into,
                       const std::function<void()>& check) {
  // The common walk: links are copied as links and never entered; FIFOs,
  // devices and sockets are left out; a link in the target is replaced.
  fsx::CopyOptions o;
  o.into = &into;
  o.from_dir = held;
  // Within a large file (a video among the media) too.
  o.check = check;
  o.links = fsx::LinkCopy::keep;
  // Asked of every entry before it is copied: the check goes there too.
  o.skip_name = [&check](std::string_view name) {
    if (check) check();
    return left_out(name);
  };
  fsx::copy_tree_whole(source, into.path(), o);
}

}  // namespace

void copy_project_dir(const fs::path& source, const fsx::Dir& into, const std::function<void()>& check) {
  copy_project_tree(source, nullptr, into, check);
}

void copy_project_dir(const fsx::Dir& source, const fsx::Dir& into, const std::function<void()>& check) {
  copy_project_tree(source.path(), &source, into, check);
}

void vacuum_into(const fs::path& source, const fs::path& target, const std::function<bool()>& stop) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  fsx::Dir from, into;
  try {
    from = fsx::open_root(source.has_parent_path() ? source.parent_path() : fs::path("."));
  } catch (const Error& e) {
    throw Error(fmt::format("连接源库失败：{}", e.message()));
  }
  try {
    into = fsx::open_root(parent);
  } catch (const Error& e) {
    throw Error(fmt::format("生成工程快照失败：{}", e.message()));
  }
  vacuum_into(from, source.filename().string(), into, target.filename().string(), stop);
}

void vacuum_into(const fsx::Dir& from, const std::string& from_name, const fsx::Dir& into, const std::string& to_name,
                 const std::function<bool()>& stop) {
  // Never created: a source that is not there is refused before SQLite
  // opens anything.
  if (fsx::kind_at(from, from_name) != fsx::Kind::file) {
    throw Error(fmt::format("连接源库失败：{}：{}", std::make_error_code(std::errc::no_such_file_or_directory).message(),
                            path_text(from.path() / from_name)));
  }
  bool stopped = false;
  try {
    store::backup_file(from, from_name, into, to_name, [&] { return stop && (stopped = stop()); });
  } catch (const Error& e) {
    // A damaged project is named (a stopped copy is no damage).
    throw Error(fmt::format("生成工程快照失败：{}", stopped ? e.message() : store::named_damage(from, from_name, e).message()));
  } catch (const std::exception& e) {
    throw Error(fmt::format("生成工程快照失败：{}", error_text(e)));
  }
}

}  // namespace tavik::diagnostics
