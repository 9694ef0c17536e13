/*
 * Hands each event to whichever sink is installed at that moment. One mutex guards the shared
 * pointer, and RecordingSink guards its own list with another.
 */
#include "editor/events/sink.hpp"

#include <nlohmann/json.hpp>

namespace tavik::events {

namespace {
std::mutex g_mu;
std::shared_ptr<Sink> g_sink;
}  // namespace

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> s) {
  std::lock_guard lock(g_mu);
  std::swap(g_sink, s);
  return s;
}

std::shared_ptr<Sink> sink() {
  std::lock_guard lock(g_mu);
  return g_sink;
}

void emit(std::string_view name, const nlohmann::json& payload) {
  // The local pointer keeps the sink alive if another thread swaps it out meanwhile. g_mu is
  // already released here, so a sink may itself call set_sink.
  if (auto s = sink()) s->emit(name, payload);
}

void RecordingSink::emit(std::string_view name, const nlohmann::json& payload) {
  // Serialised before locking, so threads contend only for the append.
  std::string text = payload.dump();
  std::lock_guard lock(mu_);
  events_.push_back(Event{std::string(name), std::move(text)});
}

std::vector<Event> RecordingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Event> RecordingSink::named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void RecordingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace tavik::events
