#include "engine/engine/compile/files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/compile/record.hpp"
#include "engine/engine/compile/source.hpp"
#include "engine/engine/project/util.hpp"
#include "engine/engine/store/store.hpp"

#include <unistd.h>

#include "common/dir.hpp"

namespace tavik::compile {

namespace fs = std::filesystem;

namespace {

// A master's link leads to `target` (as the link holds it): the file it
// names, lexically, when that is inside the project `root`.
std::optional<std::pair<fs::path, fs::path>> link_target_within(const fs::path& root, const fs::path& levels,
                                                                const fs::path& target) {
  const fs::path at = (target.is_absolute() ? target : levels / target).lexically_normal();
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(root, ec);
  for (const fs::path& r : {root.lexically_normal(), ec ? root.lexically_normal() : canonical}) {
    const fs::path rel = at.lexically_relative(r);
    if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || !at.has_filename()) continue;
    return std::pair{r, at};
  }
  return std::nullopt;
}

std::string read_master(const fs::path& f, std::string* state = nullptr) {
  std::string text;
  try {
    text = master_bytes(f);
  } catch (const Error& e) {
    throw Error("读不到正本：" + text::to_valid_utf8_lossy(f.string()), e);
  }
  if (state) *state = master_state(text);
  auto read = master_text(std::move(text));
  if (!read) {
    throw Error("正本「" + text::to_valid_utf8_lossy(f.string()) +
                "」不是 UTF-8 编码：请在编辑器里把它另存为 UTF-8 后再编译");
  }
  return std::move(*read);
}

// An error that names a level (关卡「name」) is given the master file that
// holds the level first: "正本「file」：" + message. The level named earliest
// in the message decides; where several masters hold a level of that name,
// the first whose own text the parser refuses with the same message (a
// broken copy of an intact master), else the first of them. Other errors
// pass unchanged. `paths`: each master, by its file name as shown.
Error with_master_file(const Error& e, const std::vector<std::pair<std::string, std::string>>& level_files,
                       const std::map<std::string, fs::path>& paths) {
  const std::string message = e.chain_text();
  std::size_t best = std::string::npos;
  const std::string* level_name = nullptr;
  for (const auto& [level, name] : level_files) {
    const std::size_t at = message.find("关卡「" + level + "」");
    if (at < best) {
      best = at;
      level_name = &level;
    }
  }
  if (!level_name || message.rfind("正本「", 0) == 0) return e;
  std::vector<const std::string*> holders;
  for (const auto& [level, name] : level_files)
    if (level == *level_name && (holders.empty() || *holders.back() != name)) holders.push_back(&name);
  const std::string* file = holders.front();
  if (holders.size() > 1)
    for (const std::string* name : holders) {
      const auto path = paths.find(*name);
      if (path == paths.end()) continue;
      const auto text = try_read_master(path->second);
      if (!text) continue;
      try {
        parse_master(*text);
      } catch (const Error& own) {
        if (own.chain_text() == message) {
          file = name;
          break;
        }
      } catch (const std::exception&) {
      }
    }
  return Error("正本「" + *file + "」：" + message);
}

// What the compile says of the "## " lines fenced blocks of the master
// `name` hold: a block left open to the end of the file that holds one is
// named once; a heading a block swallowed otherwise (a json block follows it
// inside it), each with its line.
std::vector<std::string> fenced_heading_warnings(const std::string& name, std::string_view text) {
  std::vector<std::string> out;
  std::size_t named_fence = 0;
  for (const auto& h : fenced_headings(text)) {
    if (h.to_end) {
      if (h.fence_line == named_fence) continue;
      named_fence = h.fence_line;
      out.push_back(fmt::format("正本「{}」第 {} 行「{}」开始的代码块一直没有结束，后面的「## 」标题都算作代码块里的文字，没有编进去："
                                "要让它们算数，在代码块末尾补一行和开头一样的 ``` 或 ~~~",
                                name, h.fence_line, h.fence));
    } else if (h.slip) {
      out.push_back(fmt::format("正本「{}」第 {} 行的「## {}」在第 {} 行「{}」开始的代码块里，算作代码块里的文字，"
                                "{}没有编进去：多半是那个代码块漏了结尾{}；在它该结束的地方补一行 {}",
                                name, h.line, h.title, h.fence_line, h.fence, h.component ? "这个组合元件" : "这一关",
                                h.in_json ? "" : "（它后面 json 块结尾的 ``` 成了它的结尾）", h.closing));
    }
  }
  return out;
}

}  // namespace

FencedInMasters fenced_in_masters(const std::vector<fs::path>& masters, const std::vector<store::Canvas>& rows) {
  FencedInMasters out;
  std::vector<std::pair<std::string, std::string>> texts;  // file name, text
  std::set<std::string> held;
  for (const auto& m : masters) {
    auto text = try_read_master(m);
    if (!text) continue;
    for (const auto& s : split_master(*text))
      if (!s.component) held.insert(s.name);
    texts.emplace_back(text::to_valid_utf8_lossy(m.filename().string()), std::move(*text));
  }
  for (const auto& [name, text] : texts) {
    for (auto& w : fenced_heading_warnings(name, text)) out.warnings.push_back(std::move(w));
    for (const auto& h : fenced_headings(text)) {
      if (out.refusal || h.component || !(h.slip || h.to_end) || held.count(h.name)) continue;
      const auto r = std::find_if(rows.begin(), rows.end(), [&](const store::Canvas& c) { return c.name == h.name; });
      if (r == rows.end()) continue;
      out.refusal = swallowed_heading_refusal(
          h, fmt::format("正本「{}」：", name), 0,
          fmt::format("保存会把库里的关卡「{}」（{}）另写进一个正本，补上代码块的结尾后它就有两份", r->name, r->id), "保存");
    }
  }
  return out;
}

std::string master_bytes(const fs::path& f) {
  const fs::path levels = f.parent_path();
  const fs::path root = levels.parent_path();
  const std::string name = f.filename().string();
  const fsx::Dir dir = fsx::open_dir_within(root, levels, false);
  std::optional<std::string> bytes;
  switch (fsx::kind_at(dir, name)) {
    case fsx::Kind::link: {
      // A link inside the project is read from the folder of the file it
      // names, held open piece by piece: a link anywhere on that way, or
      // one swapped in for the file since, fails the read.
      char buf[4096];
      const ssize_t n = ::readlinkat(dir.fd(), name.c_str(), buf, sizeof buf);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf)
        throw Error("读链接失败：" + text::to_valid_utf8_lossy(f.string()));
      const auto within = link_target_within(root, levels, fs::path(std::string(buf, static_cast<std::size_t>(n))));
      if (!within) throw Error("是一个链接，指到了工程目录外：正本只能是工程目录里的文件");
      const auto& [r, at] = *within;
      const fsx::Dir holder = fsx::open_dir_within(r, at.parent_path(), false);
      bytes = fsx::read_at(holder, at.filename().string(), project::kMaxMasterBytes);
      break;
    }
    default: bytes = fsx::read_at(dir, name, project::kMaxMasterBytes); break;
  }
  if (!bytes) throw Error("文件不存在：" + text::to_valid_utf8_lossy(f.string()));
  return std::move(*bytes);
}

std::optional<std::string> master_text(std::string bytes) {
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> try_read_master(const fs::path& f) {
  try {
    return read_master(f);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string join_master_files(const std::vector<fs::path>& files, std::vector<MasterFile>* masters) {
  std::string joined;
  for (const auto& f : files) {
    const std::size_t at = join_master_text(joined, read_master(f));
    if (masters) masters->push_back({f.filename().string(), at});
  }
  return joined;
}

CompileReport compile_master_files(const std::vector<fs::path>& files, const std::string& writer, store::Pool& db,
                                   bool dry_run, bool strict_layers, bool keep_unlisted_levels,
                                   std::function<void()> check,
                                   std::function<void(const std::function<void()>&)> commit,
                                   std::function<bool()> stop_requested,
                                   std::function<void(const std::function<void()>&)> whole, bool for_save,
                                   std::map<std::string, LevelSource> placed) {
  if (files.empty()) throw Error("没有可编译的正本文件");
  std::string joined;
  std::vector<std::string> without_level, empty, fenced, stray;
  // Each level with the file that holds it, to name the file in a refusal.
  std::vector<std::pair<std::string, std::string>> level_files;
  bool any_level = false;
  LevelDigests states;  // file name → its bytes as read
  std::vector<MasterFile> masters;  // where each starts in the joined text
  std::map<std::string, fs::path> paths;  // file name as shown → the file, for a refusal's file
  for (const auto& f : files) {
    std::string text = read_master(f, &states[f.filename().string()]);
    // A file whose sections are all components is a component library.
    const std::string name = text::to_valid_utf8_lossy(f.filename().string());
    const std::vector<MasterSection> sections = split_master(text);
    for (const auto& section : sections)
      if (!section.component) level_files.emplace_back(section.name, name);
    for (auto& w : fenced_heading_warnings(name, text)) fenced.push_back(std::move(w));
    if (!sections.empty())
      for (std::size_t line : stray_json_blocks(text))
        stray.push_back(fmt::format("正本「{}」第 {} 行的 json 块不属于任何关卡，没有编进去：关卡标题要以「## 」开头"
                                    "（## 后面有空格，不是 ###），例如「## 第 2 关 · 名字」",
                                    name, line));
    if (text::trim(text).empty()) empty.push_back(name);
    else if (sections.empty()) without_level.push_back(name);
    else any_level = any_level || std::any_of(sections.begin(), sections.end(),
                                              [](const MasterSection& s) { return !s.component; });
    masters.push_back({f.filename().string(), join_master_text(joined, text), states[f.filename().string()]});
    paths.emplace(name, f);
  }
  std::optional<fs::path> root;
  const fs::path& first = files.front();
  if (first.has_parent_path() && first.parent_path().has_parent_path())
    root = first.parent_path().parent_path();
  CompileOptions options;
  options.dry_run = dry_run;
  options.layers_required = strict_layers;
  options.keep_unlisted_levels = keep_unlisted_levels;
  options.check = std::move(check);
  options.commit = std::move(commit);
  options.stop_requested = std::move(stop_requested);
  options.whole = std::move(whole);
  options.masters = std::move(masters);
  options.for_save = for_save;
  options.placed = std::move(placed);
  CompileReport report;
  try {
    report = compile_masters(db, joined, root, writer, options);
  } catch (const Error& e) {
    Error refused = with_master_file(e, level_files, paths);
    // A heading a fenced block swallowed is most likely why.
    if (fenced.empty() || refused.kind() != ErrorKind::general) throw refused;
    throw Error(fmt::format("{}\n{}", refused.chain_text(), fmt::join(fenced, "\n")));
  }
  // The masters as this compile read them: one changed since is told by
  // its bytes, whatever its file time.
  if (!dry_run) store::set_meta(db, kMasterStatesKey, level_digests_json(states));
  std::vector<std::string> unread_files;
  if (any_level) {
    for (const auto& name : empty) unread_files.push_back("正本「" + name + "」是空文件，整份文件没有编进去");
    for (const auto& name : without_level) {
      unread_files.push_back("正本「" + name +
                             "」里没找到关卡标题，整份文件没有编进去：关卡标题要以「## 」开头（## 后面有空格），"
                             "例如「## 第 2 关 · 名字」");
    }
  }
  // What of the text was not read as levels: a save that compiles says it too.
  for (auto* said : {&report.warnings, &report.editor_notes}) {
    said->insert(said->begin(), stray.begin(), stray.end());
    said->insert(said->begin(), fenced.begin(), fenced.end());
    said->insert(said->end(), unread_files.begin(), unread_files.end());
  }
  return report;
}

}  // namespace tavik::compile
