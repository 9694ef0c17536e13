#include "editor/commands/dispatch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "common/json_write.hpp"
#include "common/sys.hpp"
#include "editor/commands/command.hpp"
#include "editor/commands/table.hpp"
#include "engine/app/cmd/stop.hpp"

namespace tavik::commands {

Body Body::json(std::string text) { return Body{Kind::Json, std::move(text)}; }
Body Body::json_value(const nlohmann::json& value) { return Body{Kind::Json, tavik::json::dump(value)}; }
Body Body::bytes(std::string raw) { return Body{Kind::Bytes, std::move(raw)}; }

std::string bytes_too_big(std::uint64_t size) {
  return fmt::format("回答的数据太大：{} 字节，一次回答最多 {} MiB", size, kBytesAnswerMax >> 20);
}

namespace {

// The worker threads on which the task commands run. Started on the first
// task and kept for the life of the process; tasks run concurrently with
// the calling thread and with each other.
class TaskPool {
public:
  static TaskPool& get() {
    static TaskPool* pool = new TaskPool();  // never destroyed: workers may still run at exit
    return *pool;
  }

  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (workers_.empty()) {
      for (int i = 0; i < kWorkers; ++i)
        workers_.emplace_back("qvx-task", sys::kDefaultStack, [this] { run(); });
    }
    queue_.push_back(std::move(task));
    cv_.notify_one();
  }

private:
  static constexpr int kWorkers = 4;

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<sys::Thread> workers_;
};

// Runs one command to its answer: arguments, body, reply or error text.
Answer run(const Command& cmd, const Body& body) {
  try {
    Args args(cmd.name, body);
    Reply reply = cmd.handler(args);
    return {reply.kind == Reply::Kind::Bytes ? Answer::Kind::Bytes : Answer::Kind::Json, std::move(reply.data)};
  } catch (const std::exception& e) {
    return {Answer::Kind::Error, tavik::error_text(e)};
  }
}

const Command* find(std::string_view name) {
  // Linear, in table order; string_view equality compares lengths, then bytes.
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

bool invoke(std::string name, Body body, Responder respond) {
  const Command* cmd = find(name);
  if (cmd == nullptr) return false;
  // Work an interrupt stops still hands its answer on before the process
  // ends.
  if (cmd->runs == Runs::Task) {
    TaskPool::get().post([cmd, body = std::move(body), respond = std::move(respond)]() mutable {
      tavik::cmd::AnswerHold hold;
      Answer a = run(*cmd, body);
      respond(std::move(a));
    });
    return true;
  }
  tavik::cmd::AnswerHold hold;
  respond(run(*cmd, body));
  return true;
}

Answer call(std::string_view name, Body body) {
  auto done = std::make_shared<std::promise<Answer>>();
  auto answer = done->get_future();
  if (!invoke(std::string(name), std::move(body), [done](Answer a) { done->set_value(std::move(a)); }))
    return {Answer::Kind::Error, fmt::format("Command {} not found", name)};
  return answer.get();
}

Answer call(std::string_view name, std::string_view json_text) { return call(name, Body::json(std::string(json_text))); }

std::span<const std::string_view> command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& c : command_table()) v.push_back(c.name);
    return v;
  }();
  return names;
}

bool runs_as_task(std::string_view name) {
  const Command* cmd = find(name);
  return cmd != nullptr && cmd->runs == Runs::Task;
}

}  // namespace tavik::commands
