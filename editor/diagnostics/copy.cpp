#include "editor/diagnostics/copy.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "common/text.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::diagnostics {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return text::to_valid_utf8_lossy(p.native()); }

bool left_out(std::string_view name) {
  return name.starts_with("data.sqlite") || name.ends_with(".tmp");
}

void make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("建目录失败（{}）：{}", path_text(dir), ec.message()));
}

void copy_tree(const fs::path& source, const fs::path& target) {
  make_dir(target);
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) throw Error(fmt::format("读目录失败：{}", ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const std::string name = from.filename().string();
    if (left_out(name)) continue;
    const fs::path to = target / from.filename();
    const auto type = it->symlink_status(ec).type();
    if (ec) throw Error(fmt::format("复制 {} 失败：{}", path_text(from), ec.message()));
    if (type == fs::file_type::directory) {
      copy_tree(from, to);
    } else if (type == fs::file_type::regular) {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) throw Error(fmt::format("复制 {} 失败：{}", path_text(from), ec.message()));
    } else if (type == fs::file_type::symlink) {
      // A file or link already at the target is replaced, as files are.
      std::error_code gone;
      const auto there = fs::symlink_status(to, gone).type();
      if (there != fs::file_type::not_found && there != fs::file_type::directory) fs::remove(to, gone);
      fs::copy_symlink(from, to, ec);
      if (ec) throw Error(fmt::format("复制 {} 失败：{}", path_text(from), ec.message()));
    }
  }
  if (ec) throw Error(fmt::format("读目录失败：{}", ec.message()));
}

}  // namespace

void copy_project_dir(const fs::path& source, const fs::path& target) { copy_tree(source, target); }

void vacuum_into(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    throw Error(fmt::format("连接源库失败：{}：{}", std::make_error_code(std::errc::no_such_file_or_directory).message(),
                            path_text(source)));
  }
  store::PoolPtr pool;
  try {
    pool = store::Pool::create(source);
  } catch (const std::exception& e) {
    throw Error(fmt::format("连接源库失败：{}", error_text(e)));
  }
  try {
    store::vacuum_into(*pool, target);
  } catch (const std::exception& e) {
    throw Error(fmt::format("生成工程快照失败：{}", error_text(e)));
  }
}

}  // namespace tavik::diagnostics
