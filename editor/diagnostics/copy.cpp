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

void copy_project_dir(const fs::path& source, const fsx::Dir& into, const std::function<void()>& check) {
  // The common walk: links are copied as links and never entered; FIFOs,
  // devices and sockets are left out; a link in the target is replaced.
  fsx::CopyOptions o;
  o.into = &into;
  o.links = fsx::LinkCopy::keep;
  // Asked of every entry before it is copied: the check goes there too.
  o.skip_name = [&check](std::string_view name) {
    if (check) check();
    return left_out(name);
  };
  fsx::copy_tree_whole(source, into.path(), o);
}

void vacuum_into(const fs::path& source, const fs::path& target, const std::function<bool()>& stop) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    throw Error(fmt::format("连接源库失败：{}：{}", std::make_error_code(std::errc::no_such_file_or_directory).message(),
                            path_text(source)));
  }
  store::PoolPtr pool;
  try {
    pool = store::Pool::create(source);
  } catch (const Error& e) {
    throw Error(fmt::format("连接源库失败：{}", store::named_damage(source, e).message()));
  } catch (const std::exception& e) {
    throw Error(fmt::format("连接源库失败：{}", error_text(e)));
  }
  bool stopped = false;
  try {
    store::vacuum_into(*pool, target, [&] { return stop && (stopped = stop()); });
  } catch (const Error& e) {
    // A damaged project is named (a stopped copy is no damage).
    throw Error(fmt::format("生成工程快照失败：{}", stopped ? e.message() : store::named_damage(source, e).message()));
  } catch (const std::exception& e) {
    throw Error(fmt::format("生成工程快照失败：{}", error_text(e)));
  }
}

}  // namespace tavik::diagnostics
