#pragma once
// Work that SIGINT, SIGTERM or SIGHUP stops before anything is cleaned up.
// When the signal comes (cmd::handle_interrupts), every running piece of
// work is asked to stop and waited for; only then do the give-backs and
// clean-ups run, and the process ends. The work checks for a stop between
// its steps and fails there, and it commits (a swap, a pointer, a row) only
// through its gate, which the stop waits for and which refuses to begin once
// a stop was asked: a stopped run never ends as a success with half of its
// work.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavik::cmd {

// How long an interrupt waits in all for running work to reach a stop (a
// commit or a whole step that is running is waited for on top of it). Work
// that has not stopped by then is left as it is (its leftovers are tidied by
// the next run, its process being gone).
inline constexpr std::chrono::milliseconds kStopWait{30000};

// True once an interrupt has asked running work to stop: from the moment
// the signal's handler ran (before the interrupt's own thread is woken).
bool stop_asked();

// The signal number an interrupt came with (the first one), recorded by the
// signal's handler itself; 0 while none came.
int interrupt_signal();
// What the signal's handler calls: records `sig` (async-signal-safe).
void record_interrupt_signal(int sig) noexcept;

// Asks every running StopGate's work to stop and waits, at most `wait` in
// all, until each has stopped: what an interrupt does before it runs the
// give-backs.
void stop_all_work(std::chrono::milliseconds wait = kStopWait);

// True once an interrupt found work running in a gate (stop_all_work), or
// a gate refused its work because a stop was asked: that work fails at its
// next check, or ends its commit, and its caller has an answer to give.
bool stopped_running_work();

// True once an interrupt found only work that had already committed (its
// gate's commit went through: a version recorded, a row deleted) and none
// that it stopped: the interrupt came too late to stop anything, the work
// gives its answer (the interrupt waits for it, as for stopped work, when
// the commit was made under an AnswerHold), and the process ends with 0
// instead of 128 + the signal number. False again once a gate refuses work
// after all (a later step of the same run, stopped): the process then ends
// with 128 + the signal number, as the refused step's answer says.
bool interrupt_came_too_late();

// A program whose main thread gives the answer of its one run (qvx) says so
// before it handles interrupts: the run's own status then decides how the
// process ends, never the moment the interrupt's thread is scheduled. An
// interrupt that stopped work, found work that had committed, or came once
// the run's work had returned waits for that answer (at most
// kProgramAnswerWait) and ends the process with 0 when the run succeeded (its
// work was done before the stop could reach it) and 128 + the signal number
// when it failed (stopped before its commit). An interrupt that came while
// the run's work was going on with nothing committed and nothing to stop,
// or whose work did not stop within kStopWait, or whose answer was not begun
// within kProgramAnswerWait, ends the process with 128 + the signal number
// without the answer: `unanswered` (when given) is called on the
// interrupt's thread right before, for the program to say that the run was
// stopped (unless work of the run had committed).
inline constexpr std::chrono::milliseconds kProgramAnswerWait{20000};
void answer_from_main(std::function<void()> unanswered = {});
// Called by the main thread once the run's work has returned, before its
// output is written. False when an interrupt has already decided to end the
// process without that answer: the caller then writes nothing and waits to
// be ended (it must not return).
bool answer_begins();
// Called by the main thread once the run's output is written, with the
// status it ends with. True when an interrupt came: the interrupt ends the
// process then, and the caller must not return or exit (no static
// destructor may run under the interrupt's clean-up).
bool answer_given(int status);
// What the interrupt's thread ends the process with; for handle_interrupts.
[[noreturn]] void end_interrupted_process(int sig);

// For tests: called on the interrupt's thread after the give-backs and
// clean-ups, right before the process ends. Empty: none.
void set_before_interrupt_exit(std::function<void()> hook);
// What handle_interrupts runs right before it ends the process.
void before_interrupt_exit();

// An answer on its way to a caller (a tool call's reply, a command's
// answer), held from before the work runs until the answer is given. A gate
// made on the thread while a hold is held belongs to it: an interrupt that
// stopped that gate's work waits, after the clean-up and at most
// kAnswerWait, until the hold is let go, so the stopped run's answer
// ("…被中断：…") or its finished one reaches the caller before the process
// ends. Answers of work that has no gate are not waited for.
inline constexpr std::chrono::milliseconds kAnswerWait{10000};
class AnswerHold {
public:
  AnswerHold();
  ~AnswerHold();
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;

  // True once work of this answer's committed through its gate: the work
  // is done, whether or not its answer can still be given.
  bool committed() const;

  struct State;

private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State> outer_;
};

// What an interrupt runs after the clean-up: waits, at most `wait`, until
// the answers of the work it stopped have been given.
void wait_for_answers(std::chrono::milliseconds wait = kAnswerWait);

// The gate of one run of work.
class StopGate {
public:
  // `stopped` is the failure a check gives once a stop was asked.
  // `clean_up` (told whether a commit went through) removes what the run
  // leaves: it runs once, after the work has stopped, on the interrupt's
  // thread when a stop came, else when the gate ends (or clean_up() is
  // called). Whatever it touches must outlive the gate or be held by it.
  StopGate(std::string stopped, std::function<void(bool committed)> clean_up);
  ~StopGate();
  StopGate(const StopGate&) = delete;
  StopGate& operator=(const StopGate&) = delete;

  // Throws Error(stopped) once a stop was asked; the work counts as stopped
  // from then on.
  void check();
  // Runs `step` unless a stop was asked (then throws as check()); a stop
  // asked meanwhile waits for it to end. Once a commit has run, a stop no
  // longer waits for the work.
  void commit(const std::function<void()>& step);
  // Runs `step`, one that cannot stop part-way (a single large database
  // statement), unless a stop was asked (then throws as check()); a stop
  // asked meanwhile waits for it to end, however long it takes, and the
  // work stops at its next check. `step` must not call check().
  void whole(const std::function<void()>& step);
  // Runs the clean-up now (once).
  void clean_up();

  struct State;

private:
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
  std::uint64_t guard_ = 0;
};

}  // namespace tavik::cmd
