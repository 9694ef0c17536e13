#pragma once
// A hook for tests, called with the name of each step a piece of work
// reaches (to hold the work there, or to stop it there).
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace tavik {

class StepHook {
public:
  // Empty: none.
  void set(std::function<void(std::string_view step)> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
  }
  // Calls the hook with `step`, outside the lock (it may wait there).
  void reach(std::string_view step) {
    std::function<void(std::string_view)> f;
    {
      std::lock_guard lk(mu_);
      f = hook_;
    }
    if (f) f(step);
  }

private:
  std::mutex mu_;
  std::function<void(std::string_view)> hook_;
};

}  // namespace tavik
