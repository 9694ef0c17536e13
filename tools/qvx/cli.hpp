#pragma once
// The qvx command-line tool: argument parsing and the table of subcommands.
// Every subcommand calls the system's operations; none holds logic of its own.
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::qvx {

// Parsed arguments of one subcommand: positional values, flags and options.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--name VALUE" or "--name=VALUE"
  std::vector<std::string> flags;              // "--dry-run"

  bool flag(const std::string& name) const;
  std::optional<std::string> option(const std::string& name) const;
};

struct Subcommand {
  std::vector<std::string> words;           // e.g. {"profile", "list"}
  std::string usage;                        // e.g. "qvx compile <folder> [--dry-run]"
  std::string summary;                      // one line for --help
  std::vector<std::string> value_options;   // options that take a value
  std::vector<std::string> flag_options;    // options without a value
  // Runs the subcommand; throws Error on failure.
  int (*run)(const Args& args, std::ostream& out, std::ostream& err);
};

// Refuses positional values fewer than `min` ("缺少{missing}") or more than
// `max` (naming the values not understood), with the subcommand's usage.
void check_positional(const Args& a, std::size_t min, std::size_t max, std::string_view missing,
                      std::string_view usage);

// The table of subcommands.
const std::vector<Subcommand>& subcommands();

// A message as the terminal shows it: Markdown emphasis ("**") and code
// quotes (single backquotes) are dropped; fenced-block marks (```) stay.
std::string plain_text(std::string_view text);

// Whether a line written to standard error comes from a library the tool
// uses rather than from the tool: the MP3 decoder's notes and the audio
// system's (ALSA, JACK) complaints when there is no sound device.
bool is_library_chatter(std::string_view line);

// Sends standard error through a filter that drops library chatter until
// the returned object is destroyed (which lets the filter finish first).
struct StderrFilter {
  StderrFilter();
  ~StderrFilter();
  StderrFilter(const StderrFilter&) = delete;
  StderrFilter& operator=(const StderrFilter&) = delete;

  // Lets the filter in use pass on what it holds and ends it: standard error
  // goes straight to where it went before from then on. For an interrupt
  // that ends the process (any thread); does nothing without a filter.
  static void finish_active();

private:
  void finish();
  int saved_ = -1;
  void* thread_ = nullptr;
};

// What a run stopped before its subcommand said what it would leave says
// last (and a subcommand that only reads): nothing was changed.
inline constexpr std::string_view kStoppedBeforeWork = "qvx 被中断：收到停止信号，什么也没有改动";

// The last line of a run that Ctrl-C, SIGTERM or a closed terminal (SIGHUP)
// meets, set by the subcommand as its work goes on (each run starts with
// kStoppedBeforeWork and no too-late line; a subcommand whose work changes
// something sets its own before it begins). `stopped`: what the run says on standard error when the interrupt
// ends it without its answer (nothing the run began has committed then; work
// that sees the stop itself fails with its own "…被中断…" message instead).
// `too_late`: what a run whose work was done says as the last line of its
// output when the stop came while it ran or before its output was written.
void say_when_stopped(std::string line);
void say_when_too_late(std::string line);
// Writes the too-late line to `out` when a stop was asked and it was not yet
// written in this run (run() and run_program call it).
void say_too_late_once(std::ostream& out);

// For tests: called with the name of each step a run reaches: "checking"
// (an import about to check a file, before anything is written), "importing"
// (an import's check while a file is stored), "imported" (a file's row
// written), "baking" (a publish about to bake, its version not yet chosen),
// "answer" (the run's work has returned, its answer not yet written). Empty:
// none.
void set_step_hook(std::function<void(std::string_view step)> hook);
void reach_step(std::string_view step);

// Runs the tool with argv[1..]; returns the exit status. Errors go to `err`
// as their message text, followed by a line break.
int run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);
// As run, but what a failed run says (its error, a command not understood)
// is put in `failure` instead of `err`: run_program writes it once the run
// may give its answer, never beside the line of an interrupt that ends the
// run without it.
int run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err, std::string& failure);

// Blocks SIGINT, SIGTERM and SIGHUP: what the program does first of all,
// before the libraries it loads are set up (main.cpp), so that a signal
// that comes while it starts waits for run_program to handle it.
void hold_stop_signals();

// The program itself with argv[1..]: SIGINT, SIGTERM and SIGHUP handled
// first (cmd::handle_interrupts; those hold_stop_signals held let through
// then, unless the process was started with them blocked), SIGPIPE ignored
// (a closed standard output makes writes fail instead of ending the
// process), standard error filtered, then `run` on the standard streams. Output that could not be written fails the
// run (status 1 when it had succeeded) with a line on standard error, unless
// the run's work had committed (a compile, a version, an import, a project
// or skill files written): that run ends with 0 whether or not its answer
// could be shown, and the line says the work was done. A
// signal that comes before the output is written ends the run with its last
// line (say_when_stopped, say_when_too_late). A lock left to give back once
// its database is free (cmd::give_back_when_free) is not tried after the
// answer: its thread ends before this returns.
int run_program(const std::vector<std::string>& args);

}  // namespace tavik::qvx
