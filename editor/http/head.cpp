#include "editor/http/head.hpp"

#include "common/text.hpp"

#include <limits>

namespace tavik::http {
namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

using text::ascii_lower;

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < s.size()) {
    std::size_t at = pos;
    auto cp = text::next_code_point(s, pos);
    bool white = cp && text::is_white_space(*cp);
    if (white && in_word) {
      words.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!white && !in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

}  // namespace

std::optional<std::string_view> Head::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& h : headers)
    if (ieq(text::trim(h.name), name)) found = h.value;
  return found;
}

std::string_view Head::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::size_t> head_end(std::string_view buffer) {
  auto p = buffer.find("\r\n\r\n");
  if (p == std::string_view::npos) return std::nullopt;
  return p + 4;
}

std::optional<std::uint64_t> parse_decimal(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Head parse_head(std::string_view raw, HeadStyle style) {
  Head head;
  if (style == HeadStyle::Strict) {
    if (auto e = raw.find("\r\n\r\n"); e != std::string_view::npos) raw = raw.substr(0, e);
  }
  const std::string decoded = text::to_valid_utf8_lossy(raw);
  std::string_view s = decoded;

  std::vector<std::string_view> lines;
  const std::string_view sep = style == HeadStyle::Strict ? "\r\n" : "\n";
  std::size_t start = 0;
  while (true) {
    std::size_t e = s.find(sep, start);
    std::string_view line = s.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start);
    if (style == HeadStyle::Lenient && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (e == std::string_view::npos) break;
    start = e + sep.size();
  }

  const std::string_view first = lines.empty() ? std::string_view() : lines[0];
  if (style == HeadStyle::Lenient) {
    auto words = split_white(first);
    head.method = words.size() > 0 ? std::string(words[0]) : "GET";
    head.target = words.size() > 1 ? std::string(words[1]) : "/";
  } else {
    std::size_t sp = first.find(' ');
    head.method = std::string(first.substr(0, sp));
    if (sp != std::string_view::npos) {
      std::string_view rest = first.substr(sp + 1);
      head.target = std::string(rest.substr(0, rest.find(' ')));
    }
  }

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (style == HeadStyle::Strict) name = text::trim(name);
    std::string_view value = text::trim(line.substr(colon + 1));
    head.headers.push_back(Header{std::string(name), std::string(value)});
    if (ieq(name, "content-length")) {
      head.content_length = parse_decimal(value).value_or(0);
      head.has_content_length = true;
    } else if (ieq(text::trim(name), "transfer-encoding")) {
      head.chunked = ascii_lower(value).find("chunked") != std::string::npos;
    }
  }
  return head;
}

namespace {

// The chunk size of one size line (without its "\r\n"); nullopt when it does
// not parse.
std::optional<std::uint64_t> chunk_size(std::string_view raw) {
  std::string line = text::to_valid_utf8_lossy(raw);
  std::string_view size_text = line;
  size_text = text::trim(size_text.substr(0, size_text.find(';')));
  if (!size_text.empty() && size_text[0] == '+') size_text.remove_prefix(1);
  if (size_text.empty()) return std::nullopt;
  std::uint64_t size = 0;
  for (char c : size_text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    size = size * 16 + static_cast<std::uint64_t>(d);
  }
  return size;
}

}  // namespace

ChunkedDecoder::State ChunkedDecoder::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (state_ == State::More && i < bytes.size()) {
    const std::size_t avail = bytes.size() - i;
    switch (step_) {
      case Step::Size: {
        // A size line ends at "\r\n"; a lone "\n" belongs to the line.
        const std::size_t nl = bytes.find('\n', i);
        const std::size_t take = (nl == std::string_view::npos ? bytes.size() : nl + 1) - i;
        line_.append(bytes.substr(i, take));
        work_ += take;
        i += take;
        if (nl == std::string_view::npos || line_.size() < 2 || line_[line_.size() - 2] != '\r') break;
        auto size = chunk_size(std::string_view(line_).substr(0, line_.size() - 2));
        line_.clear();
        if (!size) state_ = State::Bad;
        else if (*size == 0) state_ = State::Done;
        else {
          left_ = *size;
          step_ = Step::Data;
        }
        break;
      }
      case Step::Data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, avail));
        body_.append(bytes.substr(i, take));
        work_ += take;
        i += take;
        left_ -= take;
        if (left_ == 0) {
          step_ = Step::Tail;
          left_ = 2;  // the "\r\n" after the data (not checked)
        }
        break;
      }
      case Step::Tail: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, avail));
        work_ += take;
        i += take;
        left_ -= take;
        if (left_ == 0) step_ = Step::Size;
        break;
      }
    }
  }
  return state_;
}

std::optional<std::string> decode_chunked(std::string_view enc) {
  ChunkedDecoder d;
  if (d.feed(enc) != ChunkedDecoder::State::Done) return std::nullopt;
  return d.take_body();
}

}  // namespace tavik::http
