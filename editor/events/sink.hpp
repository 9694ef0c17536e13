#pragma once
// Events from the native side to the front end. The editor sends every event
// through one process-wide sink: the shell installs one that hands events to
// the web view; tests install a RecordingSink. With no sink installed an event
// is dropped.
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::events {

class Sink {
public:
  virtual ~Sink() = default;
  // Called from any thread; must not block for long.
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

// Installs the process-wide sink (null removes it) and returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

// Sends one event through the installed sink.
void emit(std::string_view name, const nlohmann::json& payload);

struct Event {
  std::string name;
  std::string payload;  // compact JSON text
};

// Keeps every event it is given, in order; for tests.
class RecordingSink : public Sink {
public:
  void emit(std::string_view name, const nlohmann::json& payload) override;
  std::vector<Event> events() const;
  // The events of one name, in order.
  std::vector<Event> named(std::string_view name) const;
  void clear();

private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Installs a sink for the life of a scope and puts the previous one back.
class ScopedSink {
public:
  explicit ScopedSink(std::shared_ptr<Sink> s) : prev_(set_sink(std::move(s))) {}
  ~ScopedSink() { set_sink(std::move(prev_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

private:
  std::shared_ptr<Sink> prev_;
};

}  // namespace tavik::events
