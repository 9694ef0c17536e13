#pragma once
// Small channels between threads of the device runtime:
// - a mailbox: unbounded, first in first out, many senders, one receiver;
// - a one-shot reply channel: one value, waited for with a time limit;
// - a broadcast channel: a fixed number of slots, every receiver sees every
//   value sent after it subscribed; a receiver that falls more than the slot
//   count behind is told it lagged.
// Sending on a channel whose receivers are all gone fails at once and never
// blocks.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavik::runtime {

// ---------------------------------------------------------------- mailbox

template <class T>
class MailboxReceiver;

template <class T>
class MailboxSender;

namespace detail {
template <class T>
struct MailboxState {
  std::mutex m;
  std::deque<T> items;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class MailboxSender {
public:
  MailboxSender() = default;
  explicit MailboxSender(std::shared_ptr<detail::MailboxState<T>> s) : s_(std::move(s)) {}

  // Queues the value; false (and the value dropped) when the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard lk(s_->m);
    if (!s_->receiver_alive) return false;
    s_->items.push_back(std::move(value));
    return true;
  }
  void reset() { s_.reset(); }

private:
  std::shared_ptr<detail::MailboxState<T>> s_;
};

template <class T>
class MailboxReceiver {
public:
  MailboxReceiver() = default;
  explicit MailboxReceiver(std::shared_ptr<detail::MailboxState<T>> s) : s_(std::move(s)) {}
  MailboxReceiver(MailboxReceiver&&) noexcept = default;
  MailboxReceiver& operator=(MailboxReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  MailboxReceiver(const MailboxReceiver&) = delete;
  MailboxReceiver& operator=(const MailboxReceiver&) = delete;
  ~MailboxReceiver() { close(); }

  // The oldest value without waiting; none when empty (or no senders left).
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lk(s_->m);
    std::optional<T> v;
    if (!s_->items.empty()) {
      v.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    return v;
  }

private:
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->items);  // queued values die outside the lock
    }
    s_.reset();
  }
  std::shared_ptr<detail::MailboxState<T>> s_;
};

template <class T>
std::pair<MailboxSender<T>, MailboxReceiver<T>> mailbox() {
  auto s = std::make_shared<detail::MailboxState<T>>();
  return {MailboxSender<T>(s), MailboxReceiver<T>(s)};
}

// ---------------------------------------------------------------- one-shot

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers the one value; false when the receiver is gone. Consumes the sender.
  bool send(T value) {
    if (!s_) return false;
    bool ok;
    {
      std::lock_guard lk(s_->m);
      ok = s_->receiver_alive;
      if (ok) s_->value = std::move(value);
      s_->sender_alive = false;
    }
    s_->cv.notify_all();
    s_.reset();
    return ok;
  }

private:
  void drop() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      s_->sender_alive = false;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value, or none when the time ran out or the sender went away unanswered.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> limit) {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->m);
    s_->cv.wait_for(lk, limit, [&] { return s_->value.has_value() || !s_->sender_alive; });
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

private:
  void drop() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->value);
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---------------------------------------------------------------- broadcast

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex m;
  std::condition_variable cv;
  std::size_t capacity;
  std::deque<T> ring;          // values head_seq .. head_seq + ring.size() - 1
  std::uint64_t head_seq = 0;  // sequence number of ring.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t next_seq() const { return head_seq + ring.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) { add(); }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) { add(); }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  // Hands the value to every receiver; false when there is none. Never blocks:
  // the oldest value is overwritten when all slots are taken.
  bool send(T value) {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->m);
      if (s_->receivers == 0) return false;
      s_->ring.push_back(std::move(value));
      if (s_->ring.size() > s_->capacity) {
        s_->ring.pop_front();
        ++s_->head_seq;
      }
    }
    s_->cv.notify_all();
    return true;
  }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const;

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      --s_->senders;
    }
    s_->cv.notify_all();
    s_.reset();
  }

private:
  void add() {
    if (!s_) return;
    std::lock_guard lk(s_->m);
    ++s_->senders;
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

enum class RecvError { Closed, Lagged };

template <class T>
class BroadcastReceiver {
public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t from) : s_(std::move(s)), next_(from) {
    if (s_) ++s_->receivers;  // called with the state's lock held
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { reset(); }

  struct Received {
    std::optional<T> value;
    RecvError error = RecvError::Closed;  // meaningful when value is empty
  };

  // Waits for the next value. Closed when every sender is gone and all values
  // were taken; Lagged when values were overwritten before this receiver took them.
  Received recv() {
    if (!s_) return {std::nullopt, RecvError::Closed};
    std::unique_lock lk(s_->m);
    s_->cv.wait(lk, [&] { return next_ < s_->next_seq() || s_->senders == 0; });
    if (next_ < s_->head_seq) {
      next_ = s_->head_seq;
      return {std::nullopt, RecvError::Lagged};
    }
    if (next_ < s_->next_seq()) {
      T v = s_->ring[static_cast<std::size_t>(next_ - s_->head_seq)];
      ++next_;
      return {std::move(v), RecvError::Closed};
    }
    return {std::nullopt, RecvError::Closed};
  }

  // Like recv, but gives up (empty value, Closed) after the time limit.
  template <class Rep, class Period>
  Received recv_for(std::chrono::duration<Rep, Period> limit, bool* timed_out = nullptr) {
    if (timed_out) *timed_out = false;
    if (!s_) return {std::nullopt, RecvError::Closed};
    {
      std::unique_lock lk(s_->m);
      if (!s_->cv.wait_for(lk, limit, [&] { return next_ < s_->next_seq() || s_->senders == 0; })) {
        if (timed_out) *timed_out = true;
        return {std::nullopt, RecvError::Closed};
      }
    }
    return recv();
  }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      --s_->receivers;
    }
    s_.reset();
  }

private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!s_) return {};
  std::lock_guard lk(s_->m);
  return BroadcastReceiver<T>(s_, s_->next_seq());
}

// A broadcast channel with the given number of slots, and its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t slots) {
  auto s = std::make_shared<detail::BroadcastState<T>>(slots);
  BroadcastSender<T> tx(s);
  std::lock_guard lk(s->m);
  BroadcastReceiver<T> rx(s, 0);
  return {std::move(tx), std::move(rx)};
}

}  // namespace tavik::runtime
