/*
 * Creates files only where nothing stands yet, and reads a project's name, kind and grid from
 * project.json. Both writers share write_missing, which hands back error text, and differ only in
 * whether a failure becomes a warning or an Error. The reader answers nullopt for anything it
 * cannot use, so callers need not tell a missing file from a malformed one.
 */
#include "engine/engine/project/project.hpp"
#include "engine/engine/project/util.hpp"

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/json_read.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavik::project {

namespace fs = std::filesystem;

namespace {

void warn_write_failed(const fs::path& path, std::string_view why) {
  log::warn("project", fmt::format("写 {} 失败（忽略）：{}", path.string(), why));
}

}  // namespace

// Accepts JSON integers only: 16.0 is stored as a float and "16" as a string, so both give
// nullopt, as does a negative number. The signed branch serves values built in code, since the
// parser stores non-negative integers as unsigned.
std::optional<std::uint32_t> whole_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

namespace {

// Writes a file that does not exist yet in `dir`; the error text on failure,
// none on success or when something is already there.
std::optional<std::string> write_missing(const fsx::Dir& dir, const std::string& name, std::string_view bytes) {
  // O_EXCL: whatever stands there, or appears meanwhile, is left alone.
  int fd = fsx::open_or_make(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    // Something already there counts as success, so neither caller reports it.
    if (errno == EEXIST) return std::nullopt;
    return std::string(std::strerror(errno));
  }
  int e = fsx::write_all(fd, bytes);
  // close can report a write error that was delayed until then. It counts only when the write
  // itself went well, so the first error is the one reported.
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    // A partial file left behind would make the next call see EEXIST and take it for finished.
    fsx::forget_made(dir.fd(), name.c_str());
    ::unlinkat(dir.fd(), name.c_str(), 0);
    return std::string(std::strerror(e));
  }
  return std::nullopt;
}

}  // namespace

void write_if_missing(const fsx::Dir& dir, std::string_view name, std::string_view bytes) {
  const std::string n(name);
  if (auto why = write_missing(dir, n, bytes)) warn_write_failed(dir.path() / u8path(name), *why);
}

void write_new_file(const fsx::Dir& dir, std::string_view name, std::string_view bytes) {
  const std::string n(name);
  if (auto why = write_missing(dir, n, bytes))
    throw Error(fmt::format("写入 {} 失败：{}", path_text(dir.path() / u8path(name)), *why));
}

std::optional<ProjectMeta> read_project_meta(const fs::path& folder) {
  try {
    // Opening the folder can throw as well, and that too reads as no meta.
    return read_project_meta(fsx::open_root(folder));
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<ProjectMeta> read_project_meta(const fsx::Dir& root) {
  std::optional<std::string> text;
  try {
    text = fsx::read_at(root, "project.json", kMaxProjectJsonBytes);
  } catch (const Error& e) {
    // Only the size refusal is logged; other read errors leave `text` empty and end quietly in
    // nullopt below.
    if (fsx::is_too_large_refusal(e.message())) log::warn("project", e.message());
  }
  if (!text) return std::nullopt;
  auto doc = tavik::json::parse_generic(*text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto name = doc.find("name");
  auto grid = doc.find("grid");
  if (name == doc.end() || !name->is_string()) return std::nullopt;
  if (grid == doc.end() || !grid->is_object()) return std::nullopt;
  auto w = grid->find("w");
  auto h = grid->find("h");
  if (w == grid->end() || h == grid->end()) return std::nullopt;
  auto gw = whole_u32(*w);
  auto gh = whole_u32(*h);
  // This tests for a missing value, not for zero: a grid of 0 passes and is left to the caller.
  if (!gw || !gh) return std::nullopt;
  ProjectMeta meta;
  meta.name = name->get<std::string>();
  auto kind = doc.find("kind");
  // The kind is optional where name and grid are not: a missing or non-text kind falls back
  // instead of rejecting the project.
  meta.kind = (kind != doc.end() && kind->is_string()) ? kind->get<std::string>() : "interactive";
  meta.grid_w = *gw;
  meta.grid_h = *gh;
  return meta;
}

}  // namespace tavik::project
