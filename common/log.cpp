/*
 * Builds tagged log lines and writes text to a replaceable sink, or to stdout or stderr when none
 * is set. One mutex guards both the sink and the writing. Capture swaps in a sink that collects
 * text and puts the previous one back when destroyed.
 */
#include "common/log.hpp"

#include <cstdio>
#include <mutex>

namespace tavik::log {
namespace {
std::mutex g_mu;
Sink g_sink;

std::string tagged(std::string_view tag, std::string_view mark, std::string_view text) {
  std::string s;
  s.reserve(tag.size() + mark.size() + text.size() + 4);
  s += '[';
  s += tag;
  s += "] ";
  if (!mark.empty()) {
    s += mark;
    s += ' ';
  }
  s += text;
  return s;
}
}  // namespace

std::string line(std::string_view tag, std::string_view text) { return tagged(tag, "", text); }
std::string warn_line(std::string_view tag, std::string_view text) { return tagged(tag, "⚠", text); }
std::string fail_line(std::string_view tag, std::string_view text) { return tagged(tag, "✗", text); }
std::string ok_line(std::string_view tag, std::string_view text) { return tagged(tag, "✔", text); }
std::string ignored_line(std::string_view tag, std::string_view text) {
  std::string s = warn_line(tag, text);
  constexpr std::string_view suffix = "（忽略）";
  if (!(s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0))
    s += suffix;
  return s;
}

// The sink runs with g_mu held, so it must not call write or set_sink itself: std::mutex is not
// recursive.
void write(Stream s, std::string_view text) {
  std::lock_guard lk(g_mu);
  if (g_sink) {
    g_sink(s, text);
    return;
  }
  FILE* f = s == Stream::Out ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

Sink set_sink(Sink sink) {
  std::lock_guard lk(g_mu);
  Sink prev = std::move(g_sink);
  g_sink = std::move(sink);
  return prev;
}

// The sink keeps this, so the object must stay at one address, and nested captures must end in
// reverse order.
Capture::Capture() {
  prev_ = set_sink([this](Stream s, std::string_view t) {
    std::string& dst = s == Stream::Out ? out_ : err_;
    dst.append(t);
    dst += '\n';
  });
}
Capture::~Capture() { set_sink(std::move(prev_)); }

}  // namespace tavik::log
