// Work that an interrupt stops before anything is cleaned up.
#include "engine/app/cmd/stop.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/error.hpp"
#include "engine/app/cmd/cmd.hpp"

namespace tavik::cmd {

struct AnswerHold::State {
  bool awaited = false;    // an interrupt stopped work of this answer's, or found it committed
  bool given = false;      // the hold was let go
  bool committed = false;  // work of this answer's committed
};

struct StopGate::State {
  std::shared_ptr<AnswerHold::State> answer;  // the hold of the thread that made the gate
  std::mutex mu;
  std::condition_variable cv;
  std::string stopped;
  std::function<void(bool)> clean_up;
  std::thread::id owner = std::this_thread::get_id();
  bool asked = false;      // a stop was asked of this work
  bool halted = false;     // the work stopped: a check failed, a commit ran, or the gate ended
  bool committed = false;  // a commit went through
  bool cleaned = false;    // the clean-up has run

  // With `mu` held.
  void run_clean_up() {
    if (cleaned) return;
    cleaned = true;
    auto f = std::move(clean_up);
    if (!f) return;
    try {
      f(committed);
    } catch (...) {
      // What cannot be removed stays for the next run's tidy.
    }
  }
};

namespace {

std::atomic<bool> g_stop_asked{false};
// Set by the signal's handler: lock-free, so safe to store there.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> g_stopped_work{false};
std::atomic<bool> g_too_late{false};
// An interrupt found work that had not stopped when its wait ran out.
std::atomic<bool> g_left_running{false};
// Work whose commit went through gave its answer after a signal came (whose
// interrupt may be met only later): the signal came too late for it.
std::atomic<bool> g_given_after_signal{false};
// A gate refused its work because a stop was asked.
std::atomic<bool> g_refused{false};

std::mutex g_gates_mu;
std::uint64_t g_next_gate = 1;
std::map<std::uint64_t, std::shared_ptr<StopGate::State>>& gates() {
  static auto* m = new std::map<std::uint64_t, std::shared_ptr<StopGate::State>>;
  return *m;
}

std::mutex g_answers_mu;
std::condition_variable g_answers_cv;
// The innermost hold of this thread.
thread_local std::shared_ptr<AnswerHold::State> t_answer;
// The answers of work an interrupt stopped, with g_answers_mu held.
std::vector<std::shared_ptr<AnswerHold::State>>& awaited_answers() {
  static auto* v = new std::vector<std::shared_ptr<AnswerHold::State>>;
  return *v;
}
// The answers not yet given of work that committed, with g_answers_mu held.
std::vector<std::shared_ptr<AnswerHold::State>>& committed_answers() {
  static auto* v = new std::vector<std::shared_ptr<AnswerHold::State>>;
  return *v;
}

// With g_answers_mu held: the interrupt's exit waits for the answer.
void await_answer(const std::shared_ptr<AnswerHold::State>& a) {
  if (!a->awaited) awaited_answers().push_back(a);
  a->awaited = true;
}

std::mutex g_exit_hook_mu;
std::function<void()>& exit_hook() {
  static auto* f = new std::function<void()>;
  return *f;
}

}  // namespace

bool stop_asked() { return g_stop_asked.load() || g_signal.load() != 0; }

int interrupt_signal() { return g_signal.load(); }

void record_interrupt_signal(int sig) noexcept {
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
}

bool stopped_running_work() { return g_stopped_work.load(); }

bool interrupt_came_too_late() { return g_too_late.load() && !g_refused.load(); }

void stop_all_work(std::chrono::milliseconds wait) {
  g_stop_asked = true;
  std::vector<std::shared_ptr<StopGate::State>> running;
  {
    std::lock_guard lk(g_gates_mu);
    for (const auto& [id, s] : gates()) running.push_back(s);
  }
  if (!running.empty()) g_stopped_work = true;
  // Whether the interrupt stopped any work, and whether it found work that
  // had committed before it came.
  bool stopped = false;
  bool committed = false;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (const auto& s : running) {
    // A commit or a whole step holds the gate until it has ended; the time
    // it takes does not count against the wait.
    const auto before = std::chrono::steady_clock::now();
    std::unique_lock lk(s->mu);
    deadline += std::chrono::steady_clock::now() - before;
    s->asked = true;
    // Work of this very thread is not running now.
    if (s->owner == std::this_thread::get_id()) {
      stopped = true;
      continue;
    }
    s->cv.wait_until(lk, deadline, [&] { return s->halted; });
    (s->halted && s->committed ? committed : stopped) = true;
    if (!s->halted) g_left_running = true;
    // Work that has stopped gives its answer next: the exit waits for it.
    if (s->halted && s->answer) {
      std::lock_guard alk(g_answers_mu);
      await_answer(s->answer);
    }
  }
  // Work that committed and has ended its gate, but not yet given its
  // answer: the interrupt came too late for it, and the exit waits for the
  // answer too.
  {
    std::lock_guard alk(g_answers_mu);
    for (const auto& a : committed_answers()) {
      if (a->given) continue;
      committed = true;
      await_answer(a);
    }
  }
  g_too_late = (committed || g_given_after_signal.load()) && !stopped;
}

AnswerHold::AnswerHold() : state_(std::make_shared<State>()), outer_(std::move(t_answer)) { t_answer = state_; }

AnswerHold::~AnswerHold() {
  t_answer = std::move(outer_);
  std::lock_guard lk(g_answers_mu);
  state_->given = true;
  if (state_->committed && g_signal.load() != 0) g_given_after_signal = true;
  auto& done = committed_answers();
  done.erase(std::remove(done.begin(), done.end(), state_), done.end());
  g_answers_cv.notify_all();
}

bool AnswerHold::committed() const {
  std::lock_guard lk(g_answers_mu);
  return state_->committed;
}

void wait_for_answers(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lk(g_answers_mu);
  g_answers_cv.wait_until(lk, deadline, [] {
    for (const auto& a : awaited_answers())
      if (!a->given) return false;
    return true;
  });
}

namespace {

// The answer of the run of a program whose main thread gives it (qvx).
struct ProgramAnswer {
  std::mutex mu;
  std::condition_variable cv;
  bool expected = false;   // the program gives one (answer_from_main)
  std::function<void()> unanswered;  // what it says when it is ended without it
  bool answering = false;  // the run's work has returned; its answer is being written
  bool given = false;      // the answer is written
  int status = 0;          // the status it ends with
  bool returned = false;   // given with no interrupt seen: the main thread ends the process
  bool ending = false;     // an interrupt ends the process without the answer
};

// Never destroyed: the interrupt's thread reads it while the main thread may
// be ending the process.
ProgramAnswer& program_answer() {
  static auto* a = new ProgramAnswer;
  return *a;
}

}  // namespace

void answer_from_main(std::function<void()> unanswered) {
  ProgramAnswer& a = program_answer();
  std::lock_guard lk(a.mu);
  a.expected = true;
  a.unanswered = std::move(unanswered);
}

bool answer_begins() {
  ProgramAnswer& a = program_answer();
  std::lock_guard lk(a.mu);
  if (a.ending) return false;
  a.answering = true;
  return true;
}

bool answer_given(int status) {
  ProgramAnswer& a = program_answer();
  std::lock_guard lk(a.mu);
  a.answering = true;
  a.given = true;
  a.status = status;
  // A signal whose handler ran is handled by the interrupt's thread, which
  // ends the process with this status; one that comes later is ignored by
  // the caller (its handler is gone) or, should its handler be running right
  // now, finds the answer returned and ends the process with it.
  a.returned = g_signal.load() == 0;
  a.cv.notify_all();
  return !a.returned;
}

void end_interrupted_process(int sig) {
  ProgramAnswer& a = program_answer();
  {
    std::lock_guard lk(a.mu);
    // The main thread gave its answer before this signal was seen and is
    // ending the process itself: the same status, nothing else touched.
    if (a.returned) ::_exit(a.status);
  }
  // Running work stops first; only then is anything cleaned up.
  stop_all_work();
  const bool too_late = interrupt_came_too_late();
  bool await = false;
  bool say = false;
  {
    std::lock_guard lk(a.mu);
    if (a.expected) {
      // Work that was stopped or had committed gives its answer; so does a
      // run whose work has returned. Otherwise nothing is done that an
      // answer would tell, or the work did not stop in time: the process
      // ends without the answer, and the program says that it was stopped.
      await = a.answering || ((stopped_running_work() || too_late) && !g_left_running.load());
      if (!await) a.ending = true;
      say = !await;
    }
  }
  if (too_late) {
    // The work goes on to its answer, giving back what it holds itself;
    // what is left is given back after.
    wait_for_answers();
    run_interrupt_releases();
  } else {
    run_interrupt_releases();
    // The answers of the stopped work reach their callers.
    wait_for_answers();
  }
  before_interrupt_exit();
  // A later step of work that had committed may have been refused since
  // (a save whose compile committed, stopped before it wrote the masters):
  // that answer says the run was stopped, and so does the exit.
  int code = interrupt_came_too_late() ? 0 : 128 + sig;
  if (await) {
    std::unique_lock lk(a.mu);
    a.cv.wait_for(lk, kProgramAnswerWait, [&] { return a.given; });
    // The run's own answer: done (its work committed before the stop could
    // reach it) or not.
    if (a.given) code = a.status == 0 ? 0 : 128 + sig;
    // No answer was begun in time: the process ends without it, saying
    // that it was stopped unless its work had committed.
    if (!a.answering) {
      a.ending = true;
      say = !too_late;
    }
  }
  if (say) {
    std::function<void()> f;
    {
      std::lock_guard lk(a.mu);
      f = a.unanswered;
    }
    if (f) f();
  }
  ::_exit(code);
}

void set_before_interrupt_exit(std::function<void()> hook) {
  std::lock_guard lk(g_exit_hook_mu);
  exit_hook() = std::move(hook);
}

void before_interrupt_exit() {
  std::function<void()> f;
  {
    std::lock_guard lk(g_exit_hook_mu);
    f = exit_hook();
  }
  if (f) f();
}

StopGate::StopGate(std::string stopped, std::function<void(bool committed)> clean_up)
    : state_(std::make_shared<State>()) {
  state_->answer = t_answer;
  state_->stopped = std::move(stopped);
  state_->clean_up = std::move(clean_up);
  {
    std::lock_guard lk(g_gates_mu);
    gates().emplace(id_ = g_next_gate++, state_);
  }
  // The clean-up of an interrupt, after the work has stopped. Work that did
  // not stop in time is left alone: removing what it still writes to would
  // only race with it.
  guard_ = on_interrupt([s = state_] {
    std::lock_guard lk(s->mu);
    if (!s->halted && s->owner != std::this_thread::get_id()) return;
    s->run_clean_up();
  });
}

StopGate::~StopGate() {
  {
    std::lock_guard lk(state_->mu);
    state_->halted = true;
    state_->cv.notify_all();
    state_->run_clean_up();
  }
  {
    std::lock_guard lk(g_gates_mu);
    gates().erase(id_);
  }
  drop_on_interrupt(guard_);
}

namespace {

// With the gate's mutex held: its work refuses to go on because a stop was
// asked. The work was stopped, whenever the interrupt's thread looks, and
// its answer is awaited.
void refuse(StopGate::State& s) {
  s.halted = true;
  s.cv.notify_all();
  g_refused = true;
  g_stopped_work = true;
  if (s.answer) {
    std::lock_guard alk(g_answers_mu);
    await_answer(s.answer);
  }
}

}  // namespace

void StopGate::check() {
  std::lock_guard lk(state_->mu);
  if (!state_->asked && !stop_asked()) return;
  refuse(*state_);
  throw Error(state_->stopped);
}

void StopGate::commit(const std::function<void()>& step) {
  std::lock_guard lk(state_->mu);
  if (state_->asked || stop_asked()) {
    refuse(*state_);
    throw Error(state_->stopped);
  }
  try {
    step();
  } catch (...) {
    state_->halted = stop_asked();
    if (state_->halted) state_->cv.notify_all();
    throw;
  }
  state_->committed = true;
  state_->halted = true;
  state_->cv.notify_all();
  // The answer of work that committed is awaited by an interrupt that comes
  // before it is given.
  if (const auto& a = state_->answer) {
    std::lock_guard alk(g_answers_mu);
    if (!a->committed && !a->given) committed_answers().push_back(a);
    a->committed = true;
  }
}

void StopGate::whole(const std::function<void()>& step) {
  std::lock_guard lk(state_->mu);
  if (state_->asked || stop_asked()) {
    refuse(*state_);
    throw Error(state_->stopped);
  }
  step();
}

void StopGate::clean_up() {
  std::lock_guard lk(state_->mu);
  state_->run_clean_up();
}

}  // namespace tavik::cmd
