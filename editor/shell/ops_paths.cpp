// The shell's path operations: the base folders, and paths resolved, joined,
// normalised and taken apart.
#include "editor/shell/ops_internal.hpp"

#include <unistd.h>

#include <string>

#include "editor/shell/paths.hpp"

namespace tavik::shell::ops_detail {

namespace {

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

}  // namespace

void path_op(Ctx& c, std::string_view name) {
  if (name == "resolve_directory") {
    auto dir = c.a.str("directory");
    auto base = base_folder(dir);
    if (!base) throw Error("找不到这个文件夹：" + dir);
    auto sub = c.a.opt_str("path");
    return c.ok(sub && !sub->empty() ? join_paths({*base, *sub}) : *base);
  }
  if (name == "resolve") return c.ok(resolve_paths(c.a.strings("paths"), cwd()));
  if (name == "join") return c.ok(join_paths(c.a.strings("paths")));
  auto p = c.a.str("path");
  if (name == "normalize") return c.ok(normalize_path(p));
  if (name == "dirname") return c.ok(path_dirname(p));
  if (name == "extname") return c.ok(path_extname(p));
  if (name == "basename") return c.ok(path_basename(p, c.a.opt_str("ext").value_or("")));
  if (name == "is_absolute") return c.ok(path_is_absolute(p));
}

}  // namespace tavik::shell::ops_detail
