/*
 * Keeps the work record of a stage project, its cover picture and the name shared with
 * project.json, and builds the card summary from them. The entry points that take a `dir` text
 * resolve it to the project root first, and go through the project file helpers for the JSON
 * files. Reads for display turn missing or malformed data into defaults, while a write throws when
 * its input is refused. Changes read the record, alter the value in memory and store it whole, and
 * in the cover change that store comes last.
 */
#include "editor/stage/work.hpp"

#include <sys/random.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include "common/hash.hpp"
#include "common/json_generic.hpp"
#include "common/json_read.hpp"
#include "common/sys.hpp"
#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/setup.hpp"

namespace tavik::stage_project {

namespace {

// The 128-bit key of one thread's id hashes, filled from the kernel's random source when the
// thread first needs it.
struct ThreadKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  ThreadKey() {
    std::array<std::uint64_t, 2> k{};
    std::size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(k.data());
    // getrandom may deliver fewer bytes than asked for, so the loop goes on at the offset reached
    // so far.
    while (got < sizeof k) {
      ssize_t n = ::getrandom(p + got, sizeof k - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    k0 = k[0];
    k1 = k[1];
  }
};

// Each hasher made on a thread takes the thread's key with its first word
// one further along, so two ids of the same millisecond differ.
std::uint64_t random_for(std::uint64_t now_ms) {
  // Being thread_local, the counter in k0 needs no lock, and separate threads start from
  // separately drawn keys.
  thread_local ThreadKey key;
  std::uint64_t k0 = key.k0++;
  unsigned char bytes[16] = {};
  // The time goes in lowest byte first whatever the byte order of the host; the upper eight bytes
  // stay zero.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(now_ms >> (8 * i));
  return hash::siphash(1, 3, k0, key.k1, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

// The 08 is a minimum width: a small hash is padded to 8 digits and a large one keeps up to 16.
// For 0x18c3f5a2b10 the id starts with "w-18c3f5a2b10-".
std::string new_work_id(std::uint64_t now_ms) { return fmt::format("w-{:x}-{:08x}", now_ms, random_for(now_ms)); }

nlohmann::json ensure_work_json(const std::filesystem::path& project, std::string_view name) {
  // Read and written in the root by descriptor and bounded: a link there is
  // refused, a file past the bound too, each naming it.
  if (const auto text = read_project_file(project, "work.json")) {
    auto parsed = tavik::json::parse_generic(*text);
    // Any JSON value counts as a stored record, even an array or a number, so callers must not
    // assume an object. Only text that does not parse falls through and is overwritten by a new
    // record.
    if (!parsed.is_discarded()) return parsed;
  }
  // The clock is read once, so the id, createdAtMs and updatedAtMs of a new record carry the same
  // millisecond.
  std::uint64_t now = lib::unix_now_ms();
  nlohmann::json record = {
      {"schemaVersion", 1}, {"id", new_work_id(now)},  {"name", std::string(name)}, {"author", ""},
      {"cover", ""},        {"license", {{"required", false}, {"note", ""}}},
      {"createdAtMs", now}, {"updatedAtMs", now},
  };
  write_project_file(project, "work.json", pretty(record));
  return record;
}

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Lets callers look up and assign keys without a type check, since assigning a key on an array or
// a number would throw.
json object_or_empty(json v) { return v.is_object() ? std::move(v) : json::object(); }

// The project file `rel` read by descriptor from the root (bounded, never
// through a link) as a JSON object; an empty object when it is missing,
// unreadable, linked or no object. A file past the bound is refused, naming it.
json read_object(const fs::path& root, std::string_view rel) {
  try {
    return object_or_empty(read_project_json(root, rel));
  } catch (const FileTooBig&) {
    // Caught ahead of the general Error so that an oversized file is reported instead of passing
    // for an empty object.
    throw;
  } catch (const Error&) {
    return json::object();
  }
}

// As read_object, parsed without further checks.
json parse_file_object(const fs::path& root, std::string_view rel) {
  std::optional<std::string> text;
  try {
    text = read_project_file(root, rel);
  } catch (const FileTooBig&) {
    throw;
  } catch (const Error&) {
  }
  // Both a missing file and a failed read leave `text` unset and end here.
  if (!text) return json::object();
  return object_or_empty(tavik::json::parse_generic(*text));
}

// A key that is absent and one that holds something other than a string give the same result, so
// callers can chain defaults with value_or. An empty string counts as present.
std::optional<std::string> text_of(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The error_code overload makes a failed lookup answer false instead of throwing. Links are
// followed, here and in is_dir.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Last change in milliseconds since 1970. A failed stat or an earlier time gives 0, because the
// result is unsigned. 1700000000 s and 250000000 ns give 1700000000250.
std::uint64_t mtime_ms(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Reads at most `limit` bytes; false when the file cannot be read.
bool read_at_most(const fs::path& p, std::size_t limit, std::string& out, int& err) {
  err = read_whole(p, out, limit);
  return err == 0;
}

// Expects the extension in lower case without its dot. It knows gif and svg too, which
// set_work_cover does not accept, because the cover text in work.json may name another file of the
// project.
std::string_view cover_mime(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The regular file a `cover` text names inside the project (no ".." piece,
// leading "/" ignored, links not followed out of the project), or nothing.
std::optional<fs::path> cover_file(const fs::path& root, std::string_view cover) {
  std::string norm = slashes(text::trim(cover));
  if (norm.empty()) return std::nullopt;
  std::size_t start = 0;
  // Looks at each piece between slashes, so "a/../b" is refused while "a/..b" passes. For the last
  // piece `end` is npos, which substr takes as the rest of the text.
  while (true) {
    std::size_t end = norm.find('/', start);
    if (std::string_view(norm).substr(start, end == std::string::npos ? end : end - start) == "..") return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Appending a path with a leading slash would replace the root, so "/assets/cover.png" becomes
  // "assets/cover.png". For a text of slashes alone, find_first_not_of gives npos and min limits
  // the erase to the whole text; the folder left over then fails the regular-file test.
  norm.erase(0, std::min(norm.find_first_not_of('/'), norm.size()));
  fs::path path = root / norm;
  struct stat st{};
  // lstat refuses a link as the last piece; canonical below resolves links in the folders before
  // it, so a linked folder leading outside fails is_within.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec || !fsx::is_within(root, canon)) return std::nullopt;
  return path;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

std::optional<std::string> installed_skill_version(const fs::path& project) {
  const std::string skill = ".codebuddy/skills/tavik-content";
  // Each source has its own handler, so a failed read of .version still leads to skill.json. A
  // .version of nothing but blanks falls through as well.
  try {
    if (auto text = read_project_file(project, skill + "/.version")) {
      std::string v = trimmed(*text);
      if (!v.empty()) return v;
    }
  } catch (const Error&) {
  }
  try {
    json j = read_project_json(project, skill + "/skill.json");
    if (j.is_object()) return text_of(j, "version");
  } catch (const Error&) {
  }
  return std::nullopt;
}

json work_read(std::string_view dir) {
  fs::path root = resolve_stage_project_dir(dir);
  // This name matters only when ensure_work_json has to create the record; a stored one keeps its
  // own.
  std::string fallback = text_of(read_object(root, "project.json"), "name").value_or("未命名作品");
  return ensure_work_json(root, fallback);
}

json work_write(std::string_view dir, std::string_view work) {
  fs::path root = resolve_stage_project_dir(dir);
  json value = tavik::json::parse_generic(work);
  // A discarded value carries no reason, so parse_failure is given the text again for the message.
  if (value.is_discarded()) throw Error(fmt::format("work.json 不合法：{}", tavik::json::parse_failure(work)));
  if (value.is_object()) value["updatedAtMs"] = lib::unix_now_ms();
  write_project_file(root, "work.json", pretty(value));
  return value;
}

json work_summary(std::string_view dir) {
  fs::path root = resolve_stage_project_dir(dir);
  json project = read_object(root, "project.json");
  json work = parse_file_object(root, "work.json");

  std::string kind = "blank";
  std::uint64_t devices = 0;
  // Devices outrank a Vite config: three devices beside a vite.config.ts give "hardware" and 3. An
  // empty list moves on to the config check.
  if (auto d = project.find("devices"); d != project.end() && d->is_array() && !d->empty()) {
    kind = "hardware";
    devices = d->size();
  } else if (is_file(root / "vite.config.ts") || is_file(root / "vite.config.js")) {
    kind = "web-game";
  }
  // One screen is assumed when the list is missing or is no array; an empty array counts as 0.
  std::uint64_t screens = 1;
  if (auto s = project.find("screens"); s != project.end() && s->is_array()) screens = s->size();
  auto installed = installed_skill_version(root);
  std::string bundled = ai_files().builtin_skill_version();
  std::uint64_t updated = 0;
  // A negative, fractional or text value is not accepted as a time, and the project folder's own
  // change time stands in.
  if (auto u = work.find("updatedAtMs"); u != work.end() && u->is_number_unsigned()) {
    updated = u->get<std::uint64_t>();
  } else {
    updated = mtime_ms(root);
  }

  json r;
  r["dir"] = display_path(root);
  r["name"] = text_of(work, "name").value_or(text_of(project, "name").value_or("未命名作品"));
  r["id"] = text_of(work, "id").value_or("");
  r["cover"] = text_of(work, "cover").value_or("");
  r["version"] = text_of(work, "version").value_or("");
  r["kind"] = kind;
  r["screens"] = screens;
  r["devices"] = devices;
  r["updatedAtMs"] = updated;
  r["skillVersion"] = installed ? json(*installed) : json(nullptr);
  r["skillBundled"] = bundled;
  // Compared as plain text; with no installed version it is false.
  r["skillConsistent"] = installed && *installed == bundled;
  r["hasAgents"] = is_file(root / "AGENTS.md");
  r["hasNodeModules"] = is_dir(root / "node_modules");
  r["hasPublish"] = is_file(root / "publish" / "current.json");
  return r;
}

std::string work_cover(std::string_view dir) {
  fs::path root = resolve_stage_project_dir(dir);
  auto cover = text_of(parse_file_object(root, "work.json"), "cover");
  if (!cover) return "";
  auto file = cover_file(root, *cover);
  if (!file) return "";
  // Opened once and checked where it lies on that descriptor: a link
  // swapped in after the check above cannot show an outside file.
  const int fd = fsx::open_regular_within(root, *file);
  if (fd < 0) return "";
  std::string bytes;
  // Reading one byte past the bound tells a picture of exactly 1048576 bytes, which is shown, from
  // a larger one, which is not.
  const int err = read_open(fd, bytes, kCoverMax + 1);
  ::close(fd);
  if (err != 0 || bytes.size() > kCoverMax) return "";
  return fmt::format("data:{};base64,{}", cover_mime(lower_extension(*file)), hash::base64_encode(bytes));
}

json work_rename(std::string_view dir, std::string_view name, bool sync_project) {
  fs::path root = resolve_stage_project_dir(dir);
  std::string clean = trimmed(name);
  if (clean.empty()) throw Error("作品名不能为空");
  // Counts code points, not bytes: 60 Chinese characters take 180 bytes in UTF-8 and still fit.
  if (text::code_point_count(clean) > kWorkNameMax) throw Error("作品名最多 60 个字符");
  json work = read_object(root, "work.json");
  work["name"] = clean;
  write_project_file(root, "work.json", pretty(work));
  if (sync_project) {
    // work.json is already stored by now, so an error from here on concerns only the copy in
    // project.json. Unlike read_object, this read lets its errors reach the caller.
    json project = read_project_json(root, "project.json");
    if (!project.is_object()) throw Error("project.json 不是 JSON 对象，没有同步作品名");
    project["name"] = clean;
    write_project_file(root, "project.json", pretty(project));
  }
  return {{"ok", true}, {"name", clean}, {"syncedProject", sync_project}};
}

std::string set_work_cover(std::string_view dir, const std::optional<std::string>& source) {
  fs::path root = resolve_stage_project_dir(dir);
  json work = read_object(root, "work.json");
  const std::string old_cover = text_of(work, "cover").value_or("");

  std::string cover;
  std::optional<fsx::Dir> assets;  // entered once for the new cover and the old one
  // No source and a blank one both leave `cover` empty, which skips the copy and clears the record
  // below.
  const std::string src = source ? trimmed(*source) : std::string();
  if (!src.empty()) {
    const fs::path from{src};
    if (!is_file(from)) throw Error("封面文件不存在");
    std::string ext = lower_extension(from);
    // A file without an extension is taken as png and stored as assets/cover.png.
    if (ext.empty()) ext = "png";
    if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "webp") throw Error("只支持 png / jpg / webp");
    std::error_code ec;
    auto size = fs::file_size(from, ec);
    if (ec) throw Error(ec.message());
    if (size > kCoverMax) throw Error("封面图不能超过 1MB，请先压缩再选");
    // Made and entered by descriptor from the project root: a link there
    // (also one swapped in meanwhile) refuses, naming it.
    assets = fsx::open_dir_within(root, root / "assets", true);
    std::string bytes;
    int err = 0;
    if (!read_at_most(from, kCoverMax + 1, bytes, err)) throw Error(fmt::format("复制封面失败：{}", std::strerror(err)));
    // The size is tested again on the bytes read, since the file may have grown after file_size
    // looked at it.
    if (bytes.size() > kCoverMax) throw Error("封面图不能超过 1MB，请先压缩再选");
    cover = "assets/cover." + ext;
    try {
      // Replaces what is there (a link included) without writing through it.
      fsx::write_at(*assets, "cover." + ext, bytes);
    } catch (const Error& e) {
      throw Error(fmt::format("复制封面失败：{}", e.message()), e);
    }
  }

  // The earlier cover goes only when it is an assets/cover.* file of this
  // project, removed from assets entered by descriptor (a linked assets
  // folder keeps it).
  if (auto old = cover_file(root, old_cover)) {
    const fs::path rel = old->lexically_relative(root);
    const std::string rel_text = rel.generic_string();
    const bool cover_name = rel.parent_path() == "assets" && rel.filename().string().starts_with("cover.");
    // A new cover of the same name has just overwritten the old file, so removing it would delete
    // the new picture. Going from cover.png to cover.webp removes the png; cover.png to cover.png
    // removes nothing. A file in a deeper folder such as assets/sub/cover.png stays.
    if (cover_name && rel_text != cover) {
      try {
        // Not yet open when the cover is only being cleared. Failing to open it leaves the old
        // file in place, and the record is still updated.
        if (!assets) assets = fsx::try_open_dir_within(root, root / "assets");
        if (assets) ::unlinkat(assets->fd(), rel.filename().c_str(), 0);
      } catch (const Error&) {
      }
    }
  }

  work["cover"] = cover;
  write_project_file(root, "work.json", pretty(work));
  return cover;
}

void recent_export(std::string_view list) {
  const json value = tavik::json::parse_generic(list);
  if (value.is_discarded()) throw Error(fmt::format("列表格式不对：{}", tavik::json::parse_failure(list)));
  if (!value.is_array()) throw Error("最近作品列表必须是数组");
  // Reached only once the list has parsed as an array, so a refused list leaves the stored one
  // untouched.
  fsx::atomic_write(fs::path(app_data_dir_string()) / "recent-works.json", pretty(value));
}

}  // namespace tavik::stage_project
