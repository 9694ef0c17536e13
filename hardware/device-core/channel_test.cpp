/*
 * Exercises the three channel kinds on their own, then DeviceWorker, whose commands travel through
 * a mailbox and whose answers come back through one-shot channels carried inside those commands.
 * Small thread bodies that answer, stay silent or block take the place of device I/O, so the
 * outcome of a request or a stop shows without hardware. The last test pins the JSON form of a
 * default status.
 */
#include "hardware/device-core/channel.hpp"
#include "hardware/device-core/runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavik::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, EveryReceiverSeesValuesSentAfterItSubscribed) {
  auto [tx, rx1] = broadcast<int>(4);
  EXPECT_TRUE(tx.send(1));
  // Subscribing now starts rx2 at sequence 1; the value 1 has sequence 0, so the first thing rx2
  // receives is 2.
  auto rx2 = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(rx1.recv().value, 1);
  EXPECT_EQ(rx1.recv().value, 2);
  EXPECT_EQ(rx2.recv().value, 2);
  // rx1 has taken both values, so its next recv would wait forever if the only sender were still
  // alive.
  tx.reset();
  auto end = rx1.recv();
  EXPECT_FALSE(end.value);
  EXPECT_EQ(end.error, RecvError::Closed);
}

TEST(Broadcast, SendFailsWithoutReceiversAndLaggingIsReported) {
  auto [tx, rx] = broadcast<int>(2);
  // Two slots, three sends: 0 is overwritten and the oldest kept value has sequence 1, while rx
  // still expects sequence 0. That gap is what recv reports as Lagged.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(i));
  auto r = rx.recv();
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.error, RecvError::Lagged);
  rx.reset();
  EXPECT_FALSE(tx.send(9));
}

TEST(Broadcast, ValuesSentBeforeTheLastSenderLeftAreStillDelivered) {
  auto [tx, rx] = broadcast<std::string>(8);
  // Moving tx leaves the test's own copy empty without changing the sender count. The closure then
  // holds the only sender, and the third recv below ends once that is destroyed.
  std::thread t([tx = std::move(tx)]() mutable {
    tx.send("a");
    tx.send("b");
  });
  t.join();
  EXPECT_EQ(rx.recv().value, "a");
  EXPECT_EQ(rx.recv().value, "b");
  EXPECT_FALSE(rx.recv().value);
}

TEST(Mailbox, FifoAndFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = mailbox<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  { auto gone = std::move(rx); }
  // The block above destroyed the moved receiver, which marks the shared state closed for tx and
  // tx2 alike.
  EXPECT_FALSE(tx.send(3));
}

TEST(Oneshot, ReplyTimeOutAndUnansweredDrop) {
  {
    auto [tx, rx] = oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
    // The limit is only an upper bound; recv_for wakes as soon as the value or the sender's end
    // arrives.
    EXPECT_EQ(rx.recv_for(2s), 7);
    t.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.recv_for(10ms), std::nullopt);  // nothing came
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.recv_for(2s), std::nullopt);  // returns at once: sender gone
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(DeviceWorker, HostSeesAnEndedThreadAsOffline) {
  auto [cmd_tx, cmd_rx] = mailbox<IoCommand>();
  auto status = std::make_shared<SharedStatus>();
  // std::function needs a copyable callable and the receiver can only be moved, so a shared
  // pointer carries it into the body.
  auto rx = std::make_shared<CommandReceiver>(std::move(cmd_rx));
  DeviceWorker w(std::move(cmd_tx), status, nullptr, [rx] {
    // Without this move the test's own rx would keep the receiver alive, and the request after the
    // stop would time out instead of failing at the send.
    CommandReceiver commands = std::move(*rx);  // gone when the thread ends
    // Answers Set commands, ends on Stop.
    for (;;) {
      auto c = commands.try_recv();
      if (!c) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (auto* s = std::get_if<SetCommand>(&*c)) s->reply.send(IoResult<>());
      if (std::holds_alternative<StopCommand>(*c)) return;
    }
  });
  EXPECT_TRUE(request_set(w, 1, 3, true, 0).ok());
  stop_worker(w);
  EXPECT_TRUE(w.finished());
  auto r = request_set(w, 1, 3, true, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "设备离线：驱动线程已停止");
}

TEST(DeviceWorker, NoReplyIsATimeOut) {
  auto [cmd_tx, cmd_rx] = mailbox<IoCommand>();
  auto rx = std::make_shared<CommandReceiver>(std::move(cmd_rx));
  DeviceWorker w(std::move(cmd_tx), std::make_shared<SharedStatus>(), nullptr, [rx] {
    CommandReceiver commands = std::move(*rx);
    // Takes commands and never answers them (their reply channels are held).
    std::vector<IoCommand> held;
    for (;;) {
      if (auto c = commands.try_recv()) {
        if (std::holds_alternative<StopCommand>(*c)) return;
        // Destroying a command would drop its reply sender and wake the caller early; holding it
        // makes the request run through its full 800 ms.
        held.push_back(std::move(*c));
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto r = request_all_off(w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "超时");
}

TEST(DeviceWorker, StopCancelsAThreadBlockedInIo) {
  auto [cmd_tx, cmd_rx] = mailbox<IoCommand>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  DeviceWorker w(std::move(cmd_tx), std::make_shared<SharedStatus>(), cancel, [cancel, released] {
    // Stands for a write that never completes until cancelled.
    while (!cancel->load()) std::this_thread::sleep_for(1ms);
    released->store(true);
  });
  const auto t0 = std::chrono::steady_clock::now();
  stop_worker(w);
  const auto took = std::chrono::steady_clock::now() - t0;
  // stop_worker empties the handle, which alone makes finished() true; this flag shows that the
  // body itself got to its end.
  EXPECT_TRUE(released->load());
  EXPECT_TRUE(w.finished());
  // The cancel flag is set only after a first wait of 1000 ms, so a shorter time would mean the
  // grace period was skipped.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);  // cancelled and joined, not left running
}

TEST(IoStatusJson, DefaultStatus) {
  auto j = status_json(IoStatus{});
  EXPECT_EQ(j["state"], "offline");
  EXPECT_TRUE(j["moduleId"].is_null());
  EXPECT_TRUE(j["lastError"].is_null());
  EXPECT_EQ(j["lastEventMs"], 0);
  ASSERT_EQ(j["inputs"].size(), 32u);
  ASSERT_EQ(j["outputs"].size(), 32u);
  EXPECT_EQ(j.dump().substr(0, 11), "{\"inputs\":[");  // generic object: sorted keys
}

}  // namespace
}  // namespace tavik::runtime
