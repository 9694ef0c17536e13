#include "engine/engine/export/layout.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace tavik::export_ {

namespace {

using compile::SectionSpan;
constexpr std::size_t npos = SectionSpan::npos;

// `piece` after `out`, on a line of its own.
void append(std::string& out, std::string_view piece) {
  if (piece.empty()) return;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += piece;
}

// A text put together from pieces of masters. A piece may end inside a
// fenced block (a master whose last note leaves one open): that block is
// closed before anything is put after it, so that no fence runs on into
// text that stood outside it.
class Joined {
public:
  // Begins with `lead` (a byte-order mark), which no reader sees as text.
  explicit Joined(std::string_view lead = {}) : text_(lead), lead_(lead.size()), scanned_(lead.size()) {}
  // `piece` on a line of its own; with `paragraph`, after an empty line.
  void add(std::string_view piece, bool paragraph = false) {
    if (piece.empty()) return;
    if (!empty() && text_.back() != '\n') text_ += '\n';
    scan();
    if (fences_.open()) {
      text_ += fences_.closing();
      text_ += '\n';
      fences_ = compile::FenceScan();
      scanned_ = text_.size();
    }
    if (paragraph && !empty() && !text_.ends_with("\n\n")) text_ += '\n';
    text_ += piece;
  }
  // `piece` right after what stands (a preamble, which begins the text).
  void raw(std::string_view piece) { text_ += piece; }
  // Nothing but the lead.
  bool empty() const { return text_.size() == lead_; }
  std::string take() && { return std::move(text_); }

private:
  // Feeds the complete lines not yet seen to the fence scan.
  void scan() {
    while (scanned_ < text_.size()) {
      const std::size_t lf = text_.find('\n', scanned_);
      if (lf == std::string::npos) break;
      std::string_view line(text_.data() + scanned_, lf - scanned_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      fences_.line(line);
      scanned_ = lf + 1;
    }
  }
  std::string text_;
  std::size_t lead_ = 0;
  std::size_t scanned_ = 0;
  compile::FenceScan fences_;
};

// One piece of a master, in text order.
struct Piece {
  enum class Kind { preamble, verbatim, level, notes } kind = Kind::preamble;
  std::string text;                     // as it stands (a written level's: none)
  const SectionSpan* span = nullptr;    // a written level's section
  bool of_level = false;                // cut from a level section
  // A written level: that level. The preamble and notes: the written level
  // of the master they go with (none: the master has none).
  const WrittenLevel* level = nullptr;
};

}  // namespace

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::string section_notes(std::string_view text, const SectionSpan& span) {
  if (span.block == npos) return std::string(text.substr(span.body, span.end - span.body));
  std::string out(text.substr(span.body, span.block - span.body));
  append(out, text.substr(span.block_end, span.end - span.block_end));
  return out;
}

namespace {

// The json block from `from` to `to` (both fences) cut into its opening
// line, its content and its closing line (empty where the block runs to
// the end of the text: no content line begins with three backticks).
struct BlockParts {
  std::string_view open, content, close;
};
BlockParts block_parts(std::string_view text, std::size_t from, std::size_t to) {
  const std::string_view block = text.substr(from, to - from);
  std::size_t body = block.find('\n');
  body = body == std::string_view::npos ? block.size() : body + 1;
  std::size_t last = block.size() > body ? block.rfind('\n', block.size() - 2) : std::string_view::npos;
  last = last == std::string_view::npos || last + 1 < body ? body : last + 1;
  BlockParts out{block.substr(0, body), block.substr(body), {}};
  if (last < block.size() && text::starts_with(text::trim_start(block.substr(last)), "```")) {
    out.content = block.substr(body, last - body);
    out.close = block.substr(last);
  }
  return out;
}

}  // namespace

std::string rewritten_section(std::string_view text, const SectionSpan& span, std::string_view section) {
  const auto fresh = compile::section_spans(section);
  if (fresh.size() != 1 || fresh.front().block == npos) return std::string(section);
  const SectionSpan& n = fresh.front();
  Joined out;
  out.raw(section.substr(0, n.body));  // the heading line
  if (span.block == npos) {
    // Notes that leave a fenced block open have it closed before the block.
    out.add(text.substr(span.body, span.end - span.body));
    out.add(section.substr(n.block));
    return std::move(out).take();
  }
  out.raw(text.substr(span.body, span.block - span.body));
  // Only the block's content is written anew: what its fence lines hold
  // besides the fences ("```json 说明", "``` 说明") stays
  // (each a line of its own, ending as the new block's lines end).
  const BlockParts was = block_parts(text, span.block, span.block_end);
  const BlockParts now = block_parts(section, n.block, n.block_end);
  auto line = [](std::string_view l) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    return std::string(l) + '\n';
  };
  out.add(line(was.open) + std::string(now.content) + line(was.close.empty() ? now.close : was.close));
  out.add(section.substr(n.block_end));
  out.add(text.substr(span.block_end, span.end - span.block_end));
  return std::move(out).take();
}

MasterLayout lay_out_masters(const std::vector<FoundMaster>& found, const std::vector<WrittenLevel>& written,
                             const std::set<std::string>& unwritten) {
  MasterLayout out;
  std::map<std::string, const WrittenLevel*> by_id;
  std::map<std::string, std::vector<const WrittenLevel*>> by_file;
  for (const auto& w : written) {
    by_id.emplace(w.id, &w);
    by_file[w.file].push_back(&w);
  }
  // Each master cut into its pieces.
  std::vector<std::vector<SectionSpan>> spans(found.size());
  for (std::size_t f = 0; f < found.size(); ++f) spans[f] = compile::section_spans(found[f].text);
  // Where each written level's section is taken from: the file it goes into
  // where that holds it, else the first master that does (its first section
  // there). A copy elsewhere is not that level's: its notes stay.
  std::map<std::string, std::pair<std::size_t, std::size_t>> source;  // id → master, section
  for (const bool own_file : {true, false})
    for (std::size_t f = 0; f < found.size(); ++f) {
      std::size_t place = 0;
      for (std::size_t k = 0; k < spans[f].size(); ++k) {
        if (spans[f][k].component) continue;
        const std::size_t at = place++;
        if (at >= found[f].levels.size() || !found[f].levels[at]) continue;
        const auto w = by_id.find(*found[f].levels[at]);
        if (w == by_id.end() || source.count(w->first) || (own_file && w->second->file != found[f].name)) continue;
        source.emplace(w->first, std::pair{f, k});
      }
    }

  std::vector<std::vector<Piece>> pieces(found.size());
  for (std::size_t f = 0; f < found.size(); ++f) {
    const FoundMaster& m = found[f];
    auto& list = pieces[f];
    list.push_back({Piece::Kind::preamble, std::string(m.text.substr(0, spans[f].empty() ? m.text.size() : spans[f][0].start))});
    std::size_t place = 0;
    for (std::size_t k = 0; k < spans[f].size(); ++k) {
      const SectionSpan& s = spans[f][k];
      const std::string_view whole = m.text.substr(s.start, s.end - s.start);
      if (s.component) {
        list.push_back({Piece::Kind::verbatim, std::string(whole)});
        continue;
      }
      const std::size_t at = place++;
      const std::optional<std::string> id = at < m.levels.size() ? m.levels[at] : std::nullopt;
      if (id && by_id.count(*id) && source.at(*id) == std::pair{f, k}) {
        list.push_back({Piece::Kind::level, {}, &s, true, by_id.at(*id)});
      } else if (id && !by_id.count(*id) && unwritten.count(*id)) {
        list.push_back({Piece::Kind::verbatim, std::string(whole), nullptr, true});
      } else {
        list.push_back({Piece::Kind::notes, section_notes(m.text, s), nullptr, true});
      }
    }
    // Text of no written level goes with the written level before it, or
    // with the master's first one.
    const WrittenLevel* last = nullptr;
    for (auto& p : list) {
      if (p.kind == Piece::Kind::level) last = p.level;
      else if (p.kind != Piece::Kind::verbatim) p.level = last;
    }
    const auto first = std::find_if(list.begin(), list.end(), [](const Piece& p) { return p.kind == Piece::Kind::level; });
    if (first != list.end())
      for (auto p = list.begin(); p != first; ++p)
        if (p->kind != Piece::Kind::verbatim) p->level = first->level;
  }

  // A written level's section as written: its own text where a master held
  // it, else as export_level wrote it.
  auto section_of = [&](const WrittenLevel& w) {
    const auto s = source.find(w.id);
    if (s == source.end()) return w.section;
    return rewritten_section(found[s->second.first].text, spans[s->second.first][s->second.second], w.section);
  };
  // What goes into the level's file: its section, and where it leaves its
  // master, the text of no written level that goes with it (and is named).
  auto carried = [&](const WrittenLevel& w) {
    const auto s = source.find(w.id);
    if (s == source.end()) return w.section;
    const std::size_t f = s->second.first;
    Joined text;
    bool notes = false;
    for (const auto& p : pieces[f]) {
      if (p.kind == Piece::Kind::level && p.level == &w) {
        text.add(section_of(w));
      } else if (p.kind != Piece::Kind::verbatim && p.kind != Piece::Kind::level && p.level == &w && !is_blank(p.text)) {
        text.add(p.text);
        notes = true;
      }
    }
    if (notes && w.file != found[f].name) out.carried.push_back({found[f].name, w.id, w.file});
    return std::move(text).take();
  };

  std::set<std::string> laid;
  for (std::size_t f = 0; f < found.size(); ++f) {
    const FoundMaster& m = found[f];
    const auto& list = pieces[f];
    auto stays = [&](const Piece& p) { return !p.level || p.level->file == m.name; };
    const bool remains = by_file.count(m.name) ||
                         std::any_of(list.begin(), list.end(), [](const Piece& p) { return p.kind == Piece::Kind::verbatim; });
    if (!remains) {
      Joined apart;
      for (const auto& p : list)
        if (p.kind != Piece::Kind::level && !p.level && !is_blank(p.text)) apart.add(p.text);
      if (!apart.empty()) out.apart[m.name] = std::move(apart).take();
      continue;
    }
    // Levels that come into this file from elsewhere go where its first
    // level section stood, else after its preamble.
    std::vector<const WrittenLevel*> incoming;
    if (const auto to = by_file.find(m.name); to != by_file.end())
      for (const WrittenLevel* w : to->second)
        if (const auto s = source.find(w->id); s == source.end() || s->second.first != f) incoming.push_back(w);
    auto at = std::find_if(list.begin(), list.end(), [](const Piece& p) { return p.of_level; });
    if (at == list.end()) at = std::find_if(list.begin(), list.end(), [](const Piece& p) { return p.kind != Piece::Kind::preamble; });
    const std::size_t insert_at = static_cast<std::size_t>(at - list.begin());
    Joined text(m.bom);
    bool paragraph = false;  // the next piece begins a paragraph of its own
    auto put = [&](std::string_view piece) {
      if (piece.empty()) return;
      text.add(piece, paragraph);
      paragraph = false;
    };
    for (std::size_t i = 0; i <= list.size(); ++i) {
      if (i == insert_at)
        for (const WrittenLevel* w : incoming) {
          text.add(carried(*w), true);
          paragraph = true;
        }
      if (i == list.size()) break;
      const Piece& p = list[i];
      switch (p.kind) {
        case Piece::Kind::preamble:
          if (stays(p)) text.raw(p.text);
          break;
        case Piece::Kind::verbatim: put(p.text); break;
        case Piece::Kind::level:
          if (p.level->file == m.name) put(section_of(*p.level));
          break;
        case Piece::Kind::notes:
          if (stays(p) && !is_blank(p.text)) put(p.text);
          break;
      }
    }
    out.texts[m.name] = std::move(text).take();
    laid.insert(m.name);
  }
  // Files of their own. One that takes the place of a master no longer
  // there (a master renamed) begins as that master did, with its
  // byte-order mark.
  for (const auto& [file, levels] : by_file) {
    if (laid.count(file)) continue;
    std::string_view bom;
    if (const auto s = source.find(levels.front()->id); s != source.end() && !laid.count(found[s->second.first].name))
      bom = found[s->second.first].bom;
    Joined text(bom);
    for (const WrittenLevel* w : levels) text.add(carried(*w), true);
    out.texts[file] = std::move(text).take();
  }
  return out;
}

}  // namespace tavik::export_
