#pragma once
// Console log lines. Every line begins with a bracketed area tag ("[compile]");
// warnings carry "⚠", failures "✗", successes "✔". Warnings of optional steps
// that are passed over end in "（忽略）".
#include <functional>
#include <string>
#include <string_view>

namespace tavik::log {

enum class Stream { Out, Err };

// "[tag] text"
std::string line(std::string_view tag, std::string_view text);
// "[tag] ⚠ text"
std::string warn_line(std::string_view tag, std::string_view text);
// "[tag] ✗ text"
std::string fail_line(std::string_view tag, std::string_view text);
// "[tag] ✔ text"
std::string ok_line(std::string_view tag, std::string_view text);
// "[tag] ⚠ text（忽略）"
std::string ignored_line(std::string_view tag, std::string_view text);

// Writes one line (a newline is added) to standard output or standard error.
void write(Stream s, std::string_view text);
inline void out(std::string_view text) { write(Stream::Out, text); }
inline void err(std::string_view text) { write(Stream::Err, text); }

inline void info(std::string_view tag, std::string_view text) { out(line(tag, text)); }
inline void warn(std::string_view tag, std::string_view text) { err(warn_line(tag, text)); }
inline void fail(std::string_view tag, std::string_view text) { err(fail_line(tag, text)); }
inline void ok(std::string_view tag, std::string_view text) { out(ok_line(tag, text)); }
inline void ignored(std::string_view tag, std::string_view text) { err(ignored_line(tag, text)); }

// Replaces where lines go (tests capture them); an empty function restores
// the console. Returns the previous sink.
using Sink = std::function<void(Stream, std::string_view)>;
Sink set_sink(Sink sink);

// Captures every line written while it lives (for tests).
class Capture {
public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::string all() const { return out_ + err_; }

private:
  std::string out_, err_;
  Sink prev_;
};

}  // namespace tavik::log
