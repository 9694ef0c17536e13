#include "engine/engine/compile/source.hpp"

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "engine/engine/compile/level.hpp"
#include "engine/engine/compile/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

namespace tavik::compile {

namespace {

std::vector<std::string_view> cut_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

bool is_heading(std::string_view line) { return text::starts_with(text::trim_start(line), "## "); }

// "```json" or "``` json", json in any letter case.
bool opens_block(std::string_view line) {
  auto t = text::trim_start(line);
  if (!text::starts_with(t, "```")) return false;
  t.remove_prefix(3);
  if (text::starts_with(t, " ")) t.remove_prefix(1);
  static constexpr std::string_view kJson = "json";
  if (t.size() < kJson.size()) return false;
  for (std::size_t k = 0; k < kJson.size(); ++k)
    if ((t[k] | 0x20) != kJson[k]) return false;
  return true;
}

bool closes_block(std::string_view line) { return text::starts_with(text::trim_start(line), "```"); }

// A fence line: at least three backticks or tildes after leading white
// space (a backtick fence's info string holds no backtick).
std::optional<std::pair<char, std::size_t>> fence_of(std::string_view t) {
  if (t.empty() || (t.front() != '`' && t.front() != '~')) return std::nullopt;
  const char ch = t.front();
  std::size_t n = 0;
  while (n < t.size() && t[n] == ch) ++n;
  if (n < 3) return std::nullopt;
  if (ch == '`' && t.substr(n).find('`') != std::string_view::npos) return std::nullopt;
  return std::pair{ch, n};
}

}  // namespace

void FenceScan::line(std::string_view line) {
  const auto t = text::trim_start(line);
  if (open()) {
    if (json_) {
      if (closes_block(line)) ch_ = 0;
      return;
    }
    const auto f = fence_of(t);
    if (f && f->first == ch_ && f->second >= len_ && text::trim(t.substr(f->second)).empty()) ch_ = 0;
    return;
  }
  if (opens_block(line)) {
    ch_ = '`';
    len_ = 3;
    json_ = true;
    return;
  }
  if (const auto f = fence_of(t)) {
    ch_ = f->first;
    len_ = f->second;
    json_ = false;
  }
}

std::string FenceScan::closing() const { return std::string(len_, ch_ ? ch_ : '`'); }

namespace {

std::string heading_title(std::string_view line) {
  auto t = text::trim_start(line);
  while (text::starts_with(t, "## ")) t.remove_prefix(3);
  return std::string(text::trim(t));
}

std::string section_name(const std::string& title) {
  static constexpr std::string_view kDot = "\xC2\xB7";  // U+00B7 MIDDLE DOT
  const std::size_t first = title.find(kDot);
  if (first == std::string::npos) return title;
  std::string_view rest = std::string_view(title).substr(first + kDot.size());
  const std::size_t second = rest.find(kDot);
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  const auto piece = text::trim(rest);
  if (piece.empty()) return title;
  return std::string(piece);
}

AssetSpec check_component(const std::string& name, const std::optional<std::string>& block) {
  RawAsset raw;
  if (block) {
    try {
      raw = read_raw_asset(*block);
    } catch (const Error& e) {
      throw Error(fmt::format("组合元件「{}」的 json 解析失败：{}", name, e.message()));
    }
  }
  if (raw.parts.empty()) {
    throw Error(fmt::format("组合元件「{}」没有 parts：至少要有一个部件", name));
  }
  AssetSpec spec;
  spec.name = name;
  std::set<std::pair<std::uint32_t, std::uint32_t>> taken;
  std::uint32_t max_x = 0, max_y = 0;
  std::size_t number = 0;
  for (const auto& part : raw.parts) {
    ++number;
    std::string element;
    try {
      element = parse_element(part.element);
    } catch (const Error& e) {
      throw Error(fmt::format("组合元件「{}」第 {} 个部件：{}", name, number, e.message()));
    }
    const CellXY at = part.at.value_or(CellXY{0, 0});
    if (!taken.insert({at[0], at[1]}).second) {
      throw Error(fmt::format("组合元件「{}」有两个部件都在 ({},{})：请错开位置", name, at[0], at[1]));
    }
    // Width and height are the largest offset plus one; an offset at the top
    // of the 32-bit range would wrap them to 0.
    constexpr auto kTop = std::numeric_limits<std::uint32_t>::max();
    if (at[0] == kTop || at[1] == kTop) {
      throw Error(fmt::format("组合元件「{}」第 {} 个部件的位置 ({},{}) 超出范围", name, number,
                              at[0], at[1]));
    }
    spec.parts.push_back(AssetPartSpec{std::move(element), at[0], at[1]});
    if (at[0] > max_x) max_x = at[0];
    if (at[1] > max_y) max_y = at[1];
  }
  spec.width = max_x + 1;
  spec.height = max_y + 1;
  return spec;
}

}  // namespace

namespace {

bool is_component_title(std::string_view title) {
  return text::starts_with(title, "元件") || text::starts_with(title, "组合");
}

// What walk_sections tells, each a no-op here: a walk overrides the ones it
// needs (by name, in the class it passes). The text and its lines.
struct Walk {
  std::string_view text;
  std::vector<std::string_view> lines;
  // At each section's heading line.
  void heading(std::size_t) {}
  // At the opening line of a fenced block of another kind before the
  // section's json block.
  void fence(std::size_t) {}
  // At each line of the section's json block (its first only).
  void block(std::string_view) {}
  // With the lines of that block's fences: the opening one, and the one
  // after the closing one (or the number of lines).
  void fenced(std::size_t, std::size_t) {}
  // At the end of each section, with whether it had a json block.
  void done(bool) {}
  // At the opening line of a json block no section reads (before the first
  // heading, or after a section's own).
  void stray(std::size_t) {}
  // At the opening line of every fenced block the sections do not read as
  // their json block (`scan`: as it stands after that line).
  void opens(std::size_t, const FenceScan&) {}
  // At each later line of such a block, with whether it closes it.
  void inside(std::size_t, bool) {}
  // At each line outside every fenced block that is no heading.
  void loose(std::size_t) {}
};

// Walks the sections of `lines` as a master is read, telling `walk` what
// it meets (see Walk). A heading inside any fenced block is text.
template <class W>
void walk_sections(const std::vector<std::string_view>& lines, W& walk) {
  bool in_section = false, has_block = false;
  FenceScan other;  // a fenced block no section reads as its json block
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (other.open()) {
      other.line(line);
      walk.inside(i, !other.open());
      continue;
    }
    if (is_heading(line)) {
      if (in_section) walk.done(has_block);
      walk.heading(i);
      in_section = true;
      has_block = false;
      continue;
    }
    if (opens_block(line) && in_section && !has_block) {
      has_block = true;
      const std::size_t open = i++;
      while (i < lines.size() && !closes_block(lines[i])) walk.block(lines[i++]);
      walk.fenced(open, i < lines.size() ? i + 1 : i);
      continue;  // past the closing line
    }
    other.line(line);
    if (!other.open()) {
      walk.loose(i);
      continue;
    }
    walk.opens(i, other);
    if (opens_block(line)) walk.stray(i);
    else if (in_section && !has_block) walk.fence(i);
  }
  if (in_section) walk.done(has_block);
}

// `text` walked by a W.
template <class W>
W walked(std::string_view text) {
  W walk;
  walk.text = text;
  walk.lines = cut_lines(text);
  walk_sections(walk.lines, walk);
  return walk;
}

// Whether the line looks like a level heading written wrong: a "#" line
// that is no "## " heading ("##第 2 关", "### 第 2 关").
bool looks_like_heading(std::string_view line) {
  return text::starts_with(text::trim_start(line), "#") && !is_heading(line);
}

}  // namespace

std::vector<MasterSection> split_master(std::string_view text) {
  struct Split : Walk {
    std::vector<MasterSection> sections;
    MasterSection s;
    std::string content;  // the section's json block
    // The section's first fence of another kind: whether it looks like the
    // level's own block, and whether its first line of content is to come.
    bool data = false, first_open = false, first_read = false;
    // The first fence of another kind while a later one is looked at.
    std::optional<std::string> first_other;
    void heading(std::size_t i) {
      s = MasterSection{};
      s.title = heading_title(lines[i]);
      s.name = section_name(s.title);
      s.component = is_component_title(s.title);
      content.clear();
      data = first_open = false;
      first_other.reset();
    }
    // The first fence of another kind that looks like the level's own block
    // is remembered, else the first of another kind: its content is not read.
    void fence(std::size_t i) {
      if (s.other_fence && data) return;
      if (s.other_fence && !first_other) first_other = std::move(s.other_fence);
      s.other_fence = std::string(text::trim(lines[i]));
      // Marked json in another form ("~~~json"): meant as the level's block.
      auto info = text::trim_start(lines[i]);
      while (!info.empty() && (info.front() == '`' || info.front() == '~')) info.remove_prefix(1);
      info = text::trim_start(info);
      data = info.size() >= 4 && text::ascii_lower(info.substr(0, 4)) == "json";
      first_open = true;
      first_read = false;
    }
    // A later fence that does not look like the level's block leaves the
    // first one remembered.
    void settle() {
      first_open = false;
      if (!data && first_other) s.other_fence = std::move(first_other);
      first_other.reset();
    }
    void inside(std::size_t i, bool closes) {
      if (!first_open) return;
      if (closes) {
        settle();
        return;
      }
      // Its content beginning with a json object: a level's data.
      const auto t = text::trim(lines[i]);
      if (first_read || t.empty()) return;
      first_read = true;
      data = data || text::starts_with(t, "{");
    }
    void block(std::string_view line) {
      content.append(line);
      content += '\n';
    }
    void done(bool has_block) {
      settle();
      if (has_block) {
        s.block = std::move(content);
        if (data) s.passed_fence = std::move(s.other_fence);
        s.other_fence.reset();
      }
      sections.push_back(std::move(s));
    }
  };
  return walked<Split>(text).sections;
}

std::vector<SectionMark> mark_sections(std::string_view text) {
  // The block's lines go into the digests as they come: one of the block
  // alone, and one of the name and block (as an earlier version took it).
  struct Mark : Walk {
    std::vector<SectionMark> out;
    SectionMark m;
    hash::SipHasher13 block_hash, named;
    std::uint64_t size = 0;
    void heading(std::size_t i) {
      m = SectionMark{};
      m.start = static_cast<std::size_t>(lines[i].data() - text.data());
      const std::string title = heading_title(lines[i]);
      m.name = section_name(title);
      m.component = is_component_title(title);
      block_hash = hash::SipHasher13();
      named = hash::SipHasher13();
      named.write_u64(m.name.size());
      named.write(m.name);
      size = 0;
    }
    void block(std::string_view line) {
      auto both = [&](auto write) {
        write(block_hash);
        write(named);
      };
      both([&](hash::SipHasher13& h) {
        if (size == 0) h.write_u8(1);
        h.write(line);
        h.write("\n");
      });
      size += line.size() + 1;
    }
    void done(bool has_block) {
      // A block of no lines is a block all the same.
      auto both = [&](auto write) {
        write(block_hash);
        write(named);
      };
      both([&](hash::SipHasher13& h) {
        if (has_block && size == 0) h.write_u8(1);
        if (has_block) h.write_u64(size);
        else h.write_u8(0);
      });
      m.digest = fmt::format("{:016x}", block_hash.finish());
      m.named_digest = fmt::format("{:016x}", named.finish());
      out.push_back(std::move(m));
    }
  };
  return walked<Mark>(text).out;
}

std::vector<SectionSpan> section_spans(std::string_view text) {
  struct Spans : Walk {
    std::vector<SectionSpan> out;
    SectionSpan s;
    // Where line i starts (the end of the text past the last line).
    std::size_t at(std::size_t i) const {
      return i < lines.size() ? static_cast<std::size_t>(lines[i].data() - text.data()) : text.size();
    }
    void heading(std::size_t i) {
      s = SectionSpan{};
      s.start = at(i);
      s.body = at(i + 1);
      s.component = is_component_title(heading_title(lines[i]));
    }
    void fenced(std::size_t open, std::size_t after) {
      s.block = at(open);
      s.block_end = at(after);
    }
    void done(bool) { out.push_back(s); }
  };
  auto out = walked<Spans>(text).out;
  for (std::size_t k = 0; k < out.size(); ++k) out[k].end = k + 1 < out.size() ? out[k + 1].start : text.size();
  return out;
}

std::vector<std::size_t> stray_json_blocks(std::string_view text) {
  struct Stray : Walk {
    std::vector<std::size_t> out;
    bool in_section = false;
    // A line that looks like a heading written wrong since the section's
    // heading, its block or the last stray block.
    bool after_typo = false;
    void heading(std::size_t) {
      in_section = true;
      after_typo = false;
    }
    void fenced(std::size_t, std::size_t) { after_typo = false; }
    void loose(std::size_t i) {
      if (looks_like_heading(lines[i])) after_typo = true;
    }
    // Before the first heading, or after a heading written wrong; a json
    // example among a section's notes is the notes' own.
    void stray(std::size_t i) {
      if (!in_section || after_typo) out.push_back(i + 1);
      after_typo = false;
    }
  };
  return walked<Stray>(text).out;
}

std::string swallowed_heading_refusal(const FencedHeading& h, std::string_view where, std::size_t from,
                                      std::string_view fate, std::string_view run) {
  return fmt::format(
      "{}第 {} 行的「## {}」在第 {} 行「{}」开始的代码块里，算作代码块里的文字，不是关卡；这样{}。"
      "这次没有{}，什么都没有改：多半是第 {} 行的代码块漏了结尾，在它该结束的地方补一行 {} 再{}；"
      "确实要删掉这一关的话，把第 {} 行的这个标题也删掉或改掉",
      where, h.line - from, h.title, h.fence_line - from, h.fence, fate, run, h.fence_line - from, h.closing, run,
      h.line - from);
}

std::vector<FencedHeading> fenced_headings(std::string_view text) {
  struct Fenced : Walk {
    std::vector<FencedHeading> out;
    std::size_t opened = 0, first = 0;  // the open block's line; its first heading in `out`
    bool open = false, json = false, plain = false;
    std::string closing;
    std::optional<std::size_t> waiting;  // its last heading, before a json block
    // The last heading of a block closed since, no heading nor block after it.
    std::optional<std::size_t> orphan;
    void heading(std::size_t) { orphan.reset(); }
    void opens(std::size_t i, const FenceScan& scan) {
      // A json block no section reads right after a block that swallowed a
      // heading: that heading's own block, the block closed by another line.
      if (orphan && scan.json()) out[*orphan].slip = true;
      orphan.reset();
      opened = i;
      first = out.size();
      open = true;
      json = scan.json();
      closing = scan.closing();
      // Three backticks alone hold no json block whole: the block's own
      // closing line would close them.
      plain = !json && scan.fence() == '`' && scan.length() == 3;
      waiting.reset();
    }
    void inside(std::size_t i, bool closes) {
      if (closes) {
        open = false;
        orphan = waiting;
        return;
      }
      if (is_heading(lines[i])) {
        const std::string title = heading_title(lines[i]);
        FencedHeading h;
        h.line = i + 1;
        h.start = static_cast<std::size_t>(lines[i].data() - text.data());
        h.fence_line = opened + 1;
        h.fence = std::string(text::trim(lines[opened]));
        h.in_json = json;
        h.closing = closing;
        h.title = title;
        h.name = section_name(title);
        h.component = is_component_title(title);
        // A json block of its own left open holds no heading.
        h.slip = json;
        out.push_back(std::move(h));
        waiting = out.size() - 1;
      } else if (waiting && plain && opens_block(lines[i])) {
        out[*waiting].slip = true;
        waiting.reset();
      }
    }
  };
  Fenced walk = walked<Fenced>(text);
  if (walk.open)
    for (std::size_t k = walk.first; k < walk.out.size(); ++k) walk.out[k].to_end = true;
  return std::move(walk.out);
}

std::optional<std::string> unclosed_fence(std::string_view text) {
  FenceScan scan;
  for (const auto line : cut_lines(text)) scan.line(line);
  if (!scan.open()) return std::nullopt;
  return scan.closing();
}

std::size_t join_master_text(std::string& joined, std::string_view text) {
  if (!joined.empty()) joined += "\n\n";
  const std::size_t start = joined.size();
  joined += text;
  // A fenced block the file leaves open ends with it.
  if (auto close = unclosed_fence(text)) {
    if (!joined.empty() && joined.back() != '\n') joined += '\n';
    joined += *close;
    joined += '\n';
  }
  return start;
}

ParsedMaster parse_master(std::string_view text) {
  ParsedMaster out;
  std::set<std::string> component_names;
  auto sections = split_master(text);
  // A level is large: growing the list level by level would move every
  // level read so far again and again.
  out.levels.reserve(static_cast<std::size_t>(
      std::count_if(sections.begin(), sections.end(), [](const MasterSection& s) { return !s.component; })));
  for (auto& section : sections) {
    if (section.component) {
      AssetSpec spec = check_component(section.name, section.block);
      if (!component_names.insert(spec.name).second) {
        throw Error(fmt::format("组合元件「{}」定义了两次（名字不能重复）", spec.name));
      }
      out.assets.push_back(std::move(spec));
      continue;
    }
    const bool unfenced = !section.block && section.other_fence;
    const std::optional<std::string> passed = section.passed_fence;
    RawLevel raw;
    if (section.block) {
      try {
        raw = read_raw_level(*section.block);
      } catch (const Error& e) {
        throw Error(fmt::format("关卡「{}」的 json 解析失败：{}", section.name, e.message()));
      }
      // Read: the block's text is not needed while the later ones are.
      section.block.reset();
    }
    out.levels.push_back(lower_level(std::move(section.name), std::move(raw)));
    if (unfenced) {
      out.levels.back().warnings.insert(
          out.levels.back().warnings.begin(),
          fmt::format("{}「{}」，不是 ```json：块里的内容没有读，这一关按空关卡编译（把开头改成 ```json）",
                      kUnreadBlockWarning, *section.other_fence));
    } else if (passed) {
      out.levels.back().warnings.insert(
          out.levels.back().warnings.begin(),
          fmt::format("{}「{}」，不是 ```json：这个代码块没有读，这一关读的是它后面的第一个 ```json 块"
                      "（这个代码块才是这一关的内容的话，把开头改成 ```json）",
                      kUnreadBlockWarning, *passed));
    }
  }
  if (out.levels.empty()) {
    throw Error("没找到任何关卡：正本里需要有 `## 关卡名` + 紧跟的 ```json 代码块");
  }
  return out;
}

namespace {

// The levels' ids: the given ones, else the place's "lv_c<place>", unless a
// level gives itself that id or the place is `blocked`; then the first
// "lv_c<n>" from the number of levels up that no level takes and `avoid`
// does not hold (no other level's place gives it).
std::vector<std::string> assign_ids(const std::vector<std::optional<std::string>>& given_ids,
                                    const std::set<std::string>& avoid, const std::set<std::string>& blocked) {
  std::set<std::string> given;
  for (const auto& id : given_ids)
    if (id) given.insert(*id);
  std::vector<std::string> ids;
  ids.reserve(given_ids.size());
  std::size_t next = given_ids.size();
  for (std::size_t i = 0; i < given_ids.size(); ++i) {
    if (given_ids[i]) {
      ids.push_back(*given_ids[i]);
      continue;
    }
    std::string id = fmt::format("lv_c{}", i);
    if (given.count(id) || blocked.count(id)) {
      do id = fmt::format("lv_c{}", next++);
      while (given.count(id) || avoid.count(id));
      given.insert(id);
    }
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

std::vector<std::string> level_ids(const std::vector<std::optional<std::string>>& explicit_ids,
                                   const std::vector<std::string>& names, const KnownLevels& known,
                                   const std::set<std::string>& avoid) {
  std::map<std::string, std::size_t> name_count;
  std::set<std::string> given;
  for (std::size_t i = 0; i < explicit_ids.size(); ++i) {
    if (i < names.size()) ++name_count[names[i]];
    if (explicit_ids[i]) given.insert(*explicit_ids[i]);
  }
  std::vector<std::optional<std::string>> ids = explicit_ids;
  // A level at the place of its own stored row keeps it first.
  std::vector<bool> in_place(ids.size(), false);
  for (std::size_t i = 0; i < ids.size() && i < names.size(); ++i) {
    if (ids[i]) continue;
    const std::string id = fmt::format("lv_c{}", i);
    const auto at_place = known.stored.find(id);
    if (at_place != known.stored.end() && at_place->second == names[i] && !given.count(id) &&
        !known.made_in_editor.count(id)) {
      in_place[i] = true;
      given.insert(id);
    }
  }
  // The ids the last record gave: a stored row of another id there was
  // made in the editor, and a level without an id never takes it by place.
  std::set<std::string> recorded_ids, blocked;
  for (const auto& [name, id] : known.recorded) recorded_ids.insert(id);
  for (std::size_t i = 0; i < ids.size() && i < names.size(); ++i) {
    if (ids[i] || in_place[i]) continue;
    const std::string id = fmt::format("lv_c{}", i);
    if ((!known.recorded.empty() && known.stored.count(id) && !recorded_ids.count(id)) ||
        known.made_in_editor.count(id))
      blocked.insert(id);
  }
  for (std::size_t i = 0; i < ids.size() && i < names.size(); ++i) {
    if (ids[i] || in_place[i] || name_count[names[i]] > 1) continue;
    const auto recorded = known.recorded.find(names[i]);
    if (recorded == known.recorded.end() || given.count(recorded->second)) continue;
    ids[i] = recorded->second;
    given.insert(recorded->second);
  }
  // A place whose row is the editor's gives the level a fresh id instead.
  return assign_ids(ids, avoid, blocked);
}

std::vector<std::string> level_ids(const std::vector<LevelSpec>& levels, const KnownLevels& known,
                                   const std::set<std::string>& avoid) {
  return level_ids(explicit_ids_of(levels), level_names(levels), known, avoid);
}

std::vector<std::optional<std::string>> explicit_ids_of(const std::vector<LevelSpec>& levels) {
  std::vector<std::optional<std::string>> ids;
  ids.reserve(levels.size());
  for (const auto& l : levels) ids.push_back(l.id ? std::optional<std::string>(std::string(*l.id)) : std::nullopt);
  return ids;
}

std::vector<std::string> level_names(const std::vector<LevelSpec>& levels) {
  std::vector<std::string> names;
  names.reserve(levels.size());
  for (const auto& l : levels) names.push_back(l.name);
  return names;
}

}  // namespace tavik::compile
