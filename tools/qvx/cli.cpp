/*
 * Turns a list of words into one subcommand call and its exit status. run picks the table entry
 * whose words are the longest prefix of the arguments, parse_args sorts the rest into options,
 * flags and positional values by that entry's lists, and the entry's function does the work.
 * Exceptions thrown on the way are caught in run, which puts their text in `failure` and returns
 * 1. Help and usage are printed from the same table that the lookup reads, so a new entry shows up
 * in both.
 */
#include "tools/qvx/cli.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <ostream>

namespace tavik::qvx {

bool Args::flag(const std::string& name) const {
  return std::find(flags.begin(), flags.end(), name) != flags.end();
}

// An option given as "--name=" comes back as an empty string; nullopt means it was not given.
std::optional<std::string> Args::option(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

namespace {

void print_help(std::ostream& out) {
  out << "qvx — Tavik 命令行工具\n\n用法：\n";
  for (const auto& c : subcommands()) {
    out << "  " << c.usage << "\n      " << c.summary << "\n";
  }
  out << "  qvx --help\n      显示本帮助\n";
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

Args parse_args(const Subcommand& cmd, const std::vector<std::string>& rest) {
  Args a;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    // A bare "--" and words with a single dash, such as "-5", fail this test and become positional
    // values.
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      std::string name = w.substr(2);
      std::optional<std::string> value;
      // The split is at the first '=', so "--name=a=b" gives the name "name" and the value "a=b".
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (contains(cmd.value_options, name)) {
        if (!value) {
          if (i + 1 >= rest.size()) throw Error("选项 --" + name + " 需要一个值");
          // The next word is taken whatever it looks like: "--name --force" gives name the value
          // "--force", and ++i keeps that word from being parsed again.
          value = rest[++i];
        }
        // An option given twice keeps its last value.
        a.options[name] = *value;
      } else if (contains(cmd.flag_options, name) && !value) {
        a.flags.push_back(name);
      } else {
        // Also reached by a flag that is given a value, such as "--dry-run=1".
        throw Error("未知选项：--" + name + "（用法：" + cmd.usage + "）");
      }
    } else {
      a.positional.push_back(w);
    }
  }
  return a;
}

}  // namespace

std::string plain_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A run of three or more backquotes is copied whole. This has to come before the
    // single-backquote branch, which would drop the same marks one by one.
    if (text.compare(i, 3, "```") == 0) {
      std::size_t j = i;
      while (j < text.size() && text[j] == '`') ++j;
      out.append(text.substr(i, j - i));
      i = j;
    } else if (text.compare(i, 2, "**") == 0) {
      i += 2;
    } else if (text[i] == '`') {
      ++i;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool is_library_chatter(std::string_view line) {
  auto starts = [&](std::string_view p) { return line.substr(0, p.size()) == p; };
  return starts("ALSA lib ") || starts("[src/libmpg123/") || starts("Note: ") || starts("Warning: ") ||
         starts("Cannot connect to server") || starts("jack server") || starts("JackShmReadWritePtr") ||
         line.find("libmpg123") != std::string_view::npos;
}

void check_positional(const Args& a, std::size_t min, std::size_t max, std::string_view missing,
                      std::string_view usage) {
  if (a.positional.size() < min) throw Error("缺少" + std::string(missing) + "（用法：" + std::string(usage) + "）");
  if (a.positional.size() <= max) return;
  std::string extra;
  // With max 1 and the values p, a, b the loop starts at index 1, so the message names a and b.
  for (std::size_t i = max; i < a.positional.size(); ++i) extra += "「" + a.positional[i] + "」";
  throw Error("多出来的参数" + extra + "看不懂（用法：" + std::string(usage) + "）");
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string failure;
  const int status = run(args, out, err, failure);
  // Written after the run has returned, so it follows whatever the subcommand itself wrote to err.
  err << failure;
  return status;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::string& failure) {
  // The last lines of this run are the subcommand's to set; until it does,
  // nothing was changed.
  say_when_stopped(std::string(kStoppedBeforeWork));
  say_when_too_late({});
  // "qvx --version" is "qvx version".
  std::vector<std::string> argv = args;
  if (!argv.empty() && argv[0] == "--version") argv[0] = "version";
  if (argv.empty() || argv[0] == "--help" || argv[0] == "-h" || argv[0] == "help") {
    print_help(out);
    if (!argv.empty()) return 0;
    failure += "缺少命令：qvx 后面要写一个命令（qvx --help 看看有哪些）\n";
    return 1;
  }
  // Longest match of the subcommand words.
  const Subcommand* best = nullptr;
  for (const auto& c : subcommands()) {
    // Has to come before std::equal, which reads as many words from argv as the entry has.
    if (c.words.size() > argv.size()) continue;
    if (!std::equal(c.words.begin(), c.words.end(), argv.begin())) continue;
    if (!best || c.words.size() > best->words.size()) best = &c;
  }
  if (!best) {
    // A group word without one of its subcommands ("qvx profile",
    // "qvx profile bogus"): the usage of its subcommands, and on standard
    // error the word that was not understood or that one is missing.
    std::vector<const Subcommand*> group;
    for (const auto& c : subcommands())
      if (c.words.size() > 1 && c.words[0] == argv[0]) group.push_back(&c);
    if (group.empty()) {
      failure += "未知命令：" + argv[0] + "（qvx --help 看看有哪些）\n";
      return 1;
    }
    out << "用法：\n";
    for (const Subcommand* c : group) out << "  " << c->usage << "\n      " << c->summary << "\n";
    // Help is honoured only straight after the group word: "qvx profile bogus --help" still fails
    // with the unknown word.
    if (argv.size() > 1 && (argv[1] == "--help" || argv[1] == "-h")) return 0;
    std::string known;
    for (const Subcommand* c : group) known += (known.empty() ? "" : "、") + c->words[1];
    if (argv.size() == 1)
      failure += "缺少命令：qvx " + argv[0] + " 后面要写 " + known + "\n";
    else
      failure += "未知命令：qvx " + argv[0] + " " + argv[1] + "（qvx " + argv[0] + " 后面只能写 " + known + "）\n";
    return 1;
  }
  std::vector<std::string> rest(argv.begin() + static_cast<long>(best->words.size()), argv.end());
  // Looked for before parsing, so help wins over a wrong option or a missing value elsewhere on
  // the line, and the subcommand does not run.
  if (contains(rest, "--help") || contains(rest, "-h")) {
    out << "用法：" << best->usage << "\n" << best->summary << "\n";
    return 0;
  }
  try {
    Args a = parse_args(*best, rest);
    const int status = best->run(a, out, err);
    // Work that was done before a stop asked meanwhile could reach it.
    if (status == 0) say_too_late_once(out);
    return status;
  } catch (const std::exception& e) {
    failure += plain_text(error_text(e)) + "\n";
    return 1;
  }
}

}  // namespace tavik::qvx
