// Step judgement: what the feet on the floor hit in a level's baked
// object-index frames, on the play clock.
#include "common/log.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/player/content.hpp"
#include "engine/engine/player/frame.hpp"
#include "engine/engine/player/thread.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace tavik::player {

namespace {

// Linear scan; if two objects share a slot the first wins. The returned pointer aims into
// `objects`, so it must not outlive that vector. Null means that no object has the slot.
const artifact::ArtifactObject* object_of(const std::vector<artifact::ArtifactObject>& objects, std::uint8_t slot) {
  for (const auto& o : objects)
    if (o.slot == slot) return &o;
  return nullptr;
}

// Adds in 64 bits, where two 32-bit values cannot overflow, then clamps: 2147483647 + 1 stays
// 2147483647 instead of wrapping to a negative score.
std::int32_t add_sat(std::int32_t a, std::int32_t b) {
  const std::int64_t v = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Escapes only the quote and the backslash, so a"b is printed as "a\"b"; other characters, line
// breaks included, pass through unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Keeps a missing cap apart from an empty one in the log: None against Some("").
std::string cap_text(const std::optional<std::string>& cap) {
  return cap ? "Some(" + quote(*cap) + ")" : std::string("None");
}

// Part byte of cell `index` (0 when the part frame is missing or shorter).
std::uint8_t part_at(const artifact::ByteList* part_frame, std::size_t index) {
  return part_frame && index < part_frame->size() ? (*part_frame)[index] : 0;
}

// What a pressed cell was found to hit. `key` comes from member_key and is what the dead set,
// last_key and window_hits are looked up by; `window` is true when the member was found in another
// frame by the look-back.
struct Target {
  std::uint8_t slot = 0;
  std::uint8_t part = 0;
  std::uint32_t key = 0;
  bool window = false;
};

// Finds press and release edges by comparing the snapshot with prev_pressed. It has to run before
// the frame's sub-steps, because judge_substep overwrites prev_pressed.
void record_presses(const LoopEnv& env, LoopState& st, const PressedMap& snapshot, std::uint64_t t0) {
  JudgeMemory& mem = st.memory;
  auto pressed_in = [](const PressedMap& m, const Cell& c) {
    auto it = m.find(c);
    return it != m.end() && it->second;
  };
  for (const auto& [cell, pressed] : snapshot)
    if (pressed && !pressed_in(mem.prev_pressed, cell)) mem.press_starts[cell] = {st.frame, t0};
  for (const auto& [cell, was] : mem.prev_pressed) {
    // A cell that is absent from the snapshot counts as released, just like one stored as false.
    if (!was || pressed_in(snapshot, cell)) continue;
    auto start = mem.press_starts.find(cell);
    if (start == mem.press_starts.end()) continue;
    PressRecord r;
    r.down_frame = start->second.first;
    r.down_ms = start->second.second;
    r.up_frame = st.frame;
    r.up_ms = t0;
    // The counters are unsigned, so an end that is not after its start gives 0 rather than a huge
    // wrapped duration.
    r.frames = r.up_frame > r.down_frame ? r.up_frame - r.down_frame : 0;
    r.ms = r.up_ms > r.down_ms ? r.up_ms - r.down_ms : 0;
    r.x = cell.first;
    r.y = cell.second;
    mem.press_starts.erase(start);
    auto& s = *env.status;
    // The list is shared through the status, so trimming and appending happen under one lock; the
    // oldest records go first once kMaxPresses is reached.
    std::lock_guard lk(s.presses_mu);
    while (s.presses.size() >= kMaxPresses) s.presses.pop_front();
    s.presses.push_back(r);
  }
}

void judge_live(const LoopEnv& env, LoopState& st, const PressedMap& snapshot);

// One sub-step of a frame with object-index data.
void judge_substep(const LoopEnv& env, LoopState& st, const PressedMap& snap, std::uint64_t now_ms,
                   const compile::GameRule* rule, const compile::GameParams& params) {
  const auto& level = env.content->levels[st.level];
  const std::uint32_t width = env.content->addressing.width;
  // Dereferenced without a check: judge_frame calls this only after it found the same frame
  // present and not empty.
  const artifact::ByteList& index_frame = *pick(level.object_index_frames, st.level_frame);
  const artifact::ByteList* part_frame = pick(level.part_index_frames, st.level_frame);
  const artifact::ByteList* rgb = pick(level.frames, st.level_frame);
  // Taken from the level, not from this frame's part data, so keys keep one form for the whole
  // level even where a part frame is missing.
  const bool parts = !level.part_index_frames.empty();
  JudgeMemory& mem = st.memory;

  std::int32_t delta = 0;
  std::vector<std::string> labels, vanished;
  std::vector<HitCell> hits;
  std::uint32_t new_presses = 0;

  for (const auto& [cell, pressed] : snap) {
    if (!pressed) {
      // Forgetting the key on release lets the next press on the same member count as a hit again.
      mem.last_key.erase(cell);
      continue;
    }
    const auto [x, y] = cell;
    // 1. cells outside the frame
    if (x < 0 || y < 0) continue;
    // Row by row index, e.g. (2,1) at width 4 is cell 6. The negative check above must come first,
    // since the cast would turn -1 into a huge number.
    const std::uint64_t idx64 = static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y) * width;
    if (idx64 >= index_frame.size()) continue;
    const auto idx = static_cast<std::size_t>(idx64);
    // 2. held or new
    auto prev = mem.prev_pressed.find(cell);
    // prev_pressed is replaced only after the loop, so every cell of this pass is compared with
    // the same earlier state.
    const bool held = prev != mem.prev_pressed.end() && prev->second;
    if (!held) ++new_presses;
    // 3. colour for the trace
    std::uint8_t r = 0, g = 0, b = 0;
    // Three bytes per cell; a missing or short colour frame leaves the trace black.
    if (rgb && idx * 3 + 2 < rgb->size()) {
      r = (*rgb)[idx * 3];
      g = (*rgb)[idx * 3 + 1];
      b = (*rgb)[idx * 3 + 2];
    }
    // 4. target
    std::optional<Target> target;
    bool dead = false;
    std::uint8_t dead_slot = 0, dead_part = 0;
    const std::uint8_t slot = index_frame[idx];
    if (slot != 0) {
      const std::uint8_t part = part_at(part_frame, idx);
      const std::uint32_t key = member_key(slot, part, idx, parts);
      // A dead member in the current frame ends the search: the look-back below runs only for
      // cells whose slot is 0.
      if (st.dead.count(key)) {
        dead = true;
        dead_slot = slot;
        dead_part = part;
      } else {
        target = Target{slot, part, key, false};
      }
    } else if (env.window_frames > 0) {
      const std::uint64_t count = level.object_index_frames.size();
      // Capped at the number of frames so that a long window does not go round the loop more than
      // once.
      const std::uint64_t span = std::min<std::uint64_t>(count, env.window_frames);
      for (std::uint64_t m = 1; m <= span; ++m) {
        // Walks backwards and wraps at the level's start: with 60 frames, level frame 0 and m = 1,
        // (0 + 60 - 1) % 60 = 59. Adding count before subtracting keeps the unsigned value from
        // going below zero.
        const std::uint64_t fi = (st.level_frame % count + count - m) % count;
        const artifact::ByteList& f = level.object_index_frames[static_cast<std::size_t>(fi)];
        if (idx >= f.size() || f[idx] == 0) continue;
        const std::uint8_t part = part_at(pick(level.part_index_frames, fi), idx);
        const std::uint32_t key = member_key(f[idx], part, idx, parts);
        // An eliminated member does not stop the search; an older frame may still hold a live one.
        if (st.dead.count(key)) continue;
        target = Target{f[idx], part, key, true};
        break;
      }
    }
    // 5. last key
    const std::uint32_t judged = target ? target->key : 0;
    // The old key is read before it is replaced. Zero means no target and cannot clash with a part
    // key, which starts at 256. Storing it for dead and empty cells lets a member that comes back
    // under a standing foot hit again.
    std::uint32_t before = 0;
    if (auto it = mem.last_key.find(cell); it != mem.last_key.end()) before = it->second;
    mem.last_key[cell] = judged;

    JudgeTrace trace;
    trace.at_ms = now_ms;
    trace.frame = st.level_frame;
    trace.x = x;
    trace.y = y;
    trace.r = r;
    trace.g = g;
    trace.b = b;
    // 6. dead
    if (dead) {
      // Only a new press is traced; a standing foot would otherwise add an entry in each sub-step.
      if (!held) {
        trace.result = "dead";
        trace.dead = true;
        trace.slot = dead_slot;
        trace.part = dead_part;
        if (const auto* o = object_of(level.objects, dead_slot)) trace.cap = o->cap;
        push_trace(*env.status, std::move(trace));
      }
      continue;
    }
    // 7. nothing under the foot
    if (!target) {
      if (!held) {
        trace.result = "empty";
        push_trace(*env.status, std::move(trace));
        // The limiter holds back just the log line. The trace and its counter have already been
        // recorded.
        if (mem.empty_line.allow(now_ms))
          log::warn("step", fmt::format("踩到空格 ({},{})：这一格没有对象，且最近 {} 帧也没有（窗口已查）", x, y,
                                        env.window_frames));
      }
      continue;
    }
    // 8. the same member under a standing foot
    if (target->key == before) continue;
    // 9. re-hit of a vanished member within 200 ms
    if (target->window) {
      // Keyed by member, not cell, so two feet on one part share the limit. After a hit at 1000
      // ms, 1199 is refused and 1200 accepted.
      auto it = mem.window_hits.find(target->key);
      if (it != mem.window_hits.end() && now_ms < it->second + 200) continue;
      // Refused hits do not reach this line, so they do not extend the 200 ms.
      mem.window_hits[target->key] = now_ms;
    }
    // 10. the slot's object
    const artifact::ArtifactObject* obj = object_of(level.objects, target->slot);
    // A slot without an object gives no trace, sound or score, although its key was already stored
    // as the cell's last one.
    if (!obj) continue;
    // 11. sound
    if (!env.playback_only) {
      env.status->set_stage(PlayerStage::Audio);
      if (st.sound && obj->sound_resource_id) {
        const std::string& id = *obj->sound_resource_id;
        // Without an output device nothing is said per step: the start said
        // once that play is silent.
        if (!audio::contains(st.sound->engine, id))
          log::warn("core", fmt::format("提示音 {} 不在缓存（产物没带这个素材？），本次静音", id));
        audio::play_sfx(st.sound->engine, id, obj->sound_gain);
      }
    }
    // 12. score
    std::int32_t d = 0;
    bool vanish = false;
    // An object without a cap scores nothing and does not vanish here, yet it is still logged and
    // listed as a hit.
    if (!env.playback_only && obj->cap) {
      if (!rule) {
        // Without a rule the object's own score counts, and every cap but SAFE vanishes: a SAFE
        // object worth 7 adds 7 and stays.
        d = obj->score;
        vanish = is_not_safe(obj->cap);
      } else {
        const compile::HitOutcome h = rule->on_hit(st.rule, params, *obj->cap, env.fps);
        d = h.delta;
        vanish = h.vanish;
      }
    }
    if (d != 0) delta = add_sat(delta, d);
    // 13. hit line
    if (mem.hit_line.allow(now_ms))
      log::ok("step", fmt::format("命中 ({},{}) slot={} part={} cap={} d={} 消除={}", x, y, target->slot, target->part,
                                  cap_text(obj->cap), d, vanish));
    // 14. hit cell
    hits.push_back(HitCell{obj->cap, x, y, obj->score, d, vanish, target->slot, target->part,
                           std::max<std::uint8_t>(obj->part_count, 1)});
    // 15. elimination
    if (vanish) {
      // Takes effect within this same pass: a second foot on another cell of the part, met later
      // in the loop, finds the member dead and scores nothing.
      st.dead.insert(target->key);
      vanished.push_back(fmt::format("s{}p{}", target->slot, target->part));
    }
    // 16. trace
    trace.result = target->window ? "window" : "hit";
    trace.cap = obj->cap;
    trace.slot = target->slot;
    trace.part = target->part;
    push_trace(*env.status, std::move(trace));
    // 17. label or safe-cell line
    if (is_not_safe(obj->cap)) {
      labels.push_back(fmt::format("slot{}@({},{})", target->slot, x, y));
    } else if (!held && mem.safe_line.allow(now_ms)) {
      log::info("step", fmt::format("踩到安全格 ({},{})：绿格不消除、不加分（位置踩对了）", x, y));
    }
  }

  if (!env.playback_only) {
    if (rule && new_presses > 0) {
      // Called once per sub-step with the number of new presses inside the frame, including those
      // on empty or dead cells.
      const std::int32_t extra = rule->on_step(st.rule, params, new_presses);
      if (extra != 0) delta = add_sat(delta, extra);
    }
    st.total_score = add_sat(st.total_score, delta);
    // A hit worth 0 still sends an event, because `hits` is checked besides the delta.
    if (delta != 0 || !labels.empty() || !hits.empty()) {
      std::string list = "[";
      for (std::size_t i = 0; i < labels.size(); ++i) list += (i ? ", " : "") + quote(labels[i]);
      list += "]";
      log::out(fmt::format("[frame {}] 触发 {} | 本帧 {:+} | 总分 {} | 命中 {} 脚", st.frame, list, delta,
                           st.total_score, hits.size()));
      env.status->score.store(st.total_score, std::memory_order_relaxed);
      // Moves the lists away, so the log line above, which reads hits.size(), has to come first.
      emit_event(*env.listener, event::Step{std::move(vanished), std::move(hits), st.frame, delta, st.rule.lives,
                                            st.rule.max_lives});
    }
  }
  // Also needed in playback, where nothing is scored: without it a standing foot would count as a
  // new press in each sub-step.
  mem.prev_pressed = snap;
}

}  // namespace

// With part frames all cells of one part share a key: slot 1, part 4 gives 260. Without them each
// cell is its own member: cell 5 gives 65541. Part keys end at 255 * 256 + 255 = 65535, so the two
// ranges do not meet.
std::uint32_t member_key(std::uint8_t slot, std::uint8_t part, std::size_t index, bool part_frames) {
  if (part_frames) return static_cast<std::uint32_t>(slot) * 256u + part;
  return static_cast<std::uint32_t>(index) + 65536u;
}

// Counts members, not cells: the set folds cells with equal keys into one. Only what this one
// frame shows is counted, and `members` includes the dead ones that `alive` leaves out.
Clearable count_clearable(const artifact::ByteList& index_frame, const artifact::ByteList* part_frame,
                          const std::vector<artifact::ArtifactObject>& objects, const std::set<std::uint32_t>& dead,
                          bool part_frames) {
  std::set<std::uint32_t> members;
  for (std::size_t i = 0; i < index_frame.size(); ++i) {
    const std::uint8_t slot = index_frame[i];
    if (slot == 0) continue;
    const auto* o = object_of(objects, slot);
    if (!o || o->cap != std::optional<std::string>("ELIMINATE")) continue;
    members.insert(member_key(slot, part_at(part_frame, i), i, part_frames));
  }
  Clearable c;
  c.members = static_cast<std::uint32_t>(members.size());
  for (std::uint32_t k : members)
    if (!dead.count(k)) ++c.alive;
  return c;
}

// The counters run on for the whole play, while the trace list keeps the latest kMaxTraces.
// `result` must be read before the trace is moved into the list.
void push_trace(PlayerStatus& s, JudgeTrace trace) {
  if (trace.result == "hit") s.hit.fetch_add(1, std::memory_order_relaxed);
  else if (trace.result == "window") s.window.fetch_add(1, std::memory_order_relaxed);
  else if (trace.result == "empty") s.empty.fetch_add(1, std::memory_order_relaxed);
  else if (trace.result == "dead") s.dead.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(s.traces_mu);
  while (s.traces.size() >= kMaxTraces) s.traces.pop_front();
  s.traces.push_back(std::move(trace));
}

// The comparison is case-sensitive, and a missing cap counts as not safe.
bool is_not_safe(const std::optional<std::string>& cap) { return !cap || *cap != "SAFE"; }

compile::GameParams level_params(const artifact::ArtifactLevel& level) {
  return bake_db::parse_params(level.game_params);
}

// Judges one frame: starts the rule if needed, records press edges from the frame's snapshot, then
// runs n sub-steps on baked data or a single live pass.
void judge_frame(const LoopEnv& env, LoopState& st, const PressedMap& snapshot, std::uint32_t n, std::uint64_t t0) {
  const auto& level = env.content->levels[st.level];
  const artifact::ByteList* index_frame = pick(level.object_index_frames, st.level_frame);
  const compile::GameRule* rule = compile::find_rule(level.game_mode);
  const compile::GameParams& params = st.params[st.level];
  // Rule start, once per level (a switch or restart clears the mark).
  if (!env.playback_only && rule && !st.rule.initialised) {
    // Stays 0 when the level frame has no index data; the rule is started all the same.
    std::uint32_t members = 0;
    if (index_frame)
      members = count_clearable(*index_frame, pick(level.part_index_frames, st.level_frame), level.objects, st.dead,
                                !level.part_index_frames.empty())
                    .members;
    rule->init(st.rule, params, members);
    st.rule.initialised = true;
  }
  record_presses(env, st, snapshot, t0);
  if (index_frame && !index_frame->empty()) {
    for (std::uint32_t i = 1; i <= n; ++i) {
      const std::uint64_t now = substep_time(t0, i, st.period_ms, n);
      // Input is released up to this sub-step's time before a fresh snapshot is taken, so a press
      // that falls inside the frame is judged in its own sub-step.
      env.input->release(now);
      judge_substep(env, st, env.input->pressed_snapshot(), now, rule, params);
    }
  } else if (!env.playback_only) {
    judge_live(env, st, snapshot);
  }
}

// Works in place and reads st.level_frame, so the pixels passed in must belong to that level
// frame. Cells past the end of the buffer are skipped.
void blacken(const LoopEnv& env, const LoopState& st, std::vector<std::uint8_t>& pixels) {
  const auto& level = env.content->levels[st.level];
  const artifact::ByteList* index_frame = pick(level.object_index_frames, st.level_frame);
  if (!index_frame || index_frame->empty() || st.dead.empty()) return;
  const artifact::ByteList* part_frame = pick(level.part_index_frames, st.level_frame);
  const bool parts = !level.part_index_frames.empty();
  std::size_t count = 0;
  for (std::size_t i = 0; i < index_frame->size() && i * 3 + 2 < pixels.size(); ++i) {
    const std::uint8_t slot = (*index_frame)[i];
    // The key must be built just as in judge_substep, with the level-wide `parts` flag, or the
    // lookup in the dead set would miss.
    if (slot == 0 || !st.dead.count(member_key(slot, part_at(part_frame, i), i, parts))) continue;
    pixels[i * 3] = pixels[i * 3 + 1] = pixels[i * 3 + 2] = 0;
    ++count;
  }
  if (count > 0 && st.frame % 30 == 0)
    log::info("core", fmt::format("置黑 {} 格（已消除成员；dead 集合 {} 个）", count, st.dead.size()));
}

// Takes the sent frame as an argument because the counts must match what is shown. Without index
// data the earlier values stay.
void publish_clearable(const LoopEnv& env, const LoopState& st, std::uint64_t sent_level_frame) {
  const auto& level = env.content->levels[st.level];
  const artifact::ByteList* index_frame = pick(level.object_index_frames, sent_level_frame);
  if (!index_frame) return;
  const Clearable c = count_clearable(*index_frame, pick(level.part_index_frames, sent_level_frame), level.objects,
                                      st.dead, !level.part_index_frames.empty());
  env.status->clearable.store(c.members, std::memory_order_relaxed);
  env.status->cleared.store(c.members > c.alive ? c.members - c.alive : 0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Live judging

namespace {

// Triggers an instance when its footprint goes from no pressed cell to at least one. A second foot
// on the same footprint does nothing until all its cells are free.
void judge_live(const LoopEnv& env, LoopState& st, const PressedMap& snapshot) {
  if (!st.live) return;
  st.live_frames += 1;
  std::int32_t delta = 0;
  std::vector<std::string> triggered, lights_off;
  std::vector<HitCell> hits;
  std::vector<const LiveInstance*> sounding;
  for (LiveInstance& li : st.live->live) {
    if (!li.element) continue;
    bool pressed = false;
    for (const Cell& c : li.footprint) {
      auto it = snapshot.find(c);
      if (it != snapshot.end() && it->second) {
        pressed = true;
        break;
      }
    }
    if ((li.state == 1 || li.state == 2) && li.has_effects && pressed && !li.pressed) {
      delta = add_sat(delta, li.score_effect);
      // State 3 is not accepted by the test above, so such an instance triggers once; state 2 can
      // trigger again on the next press.
      li.state = li.lights_off ? 3 : 2;
      triggered.push_back(li.instance->id);
      HitCell h;
      // The hit carries the instance's position, not the cell that was pressed.
      h.x = static_cast<std::int32_t>(li.instance->pos_x);
      h.y = static_cast<std::int32_t>(li.instance->pos_y);
      hits.push_back(h);
      if (li.state == 3) lights_off.push_back(li.instance->id);
      sounding.push_back(&li);
    }
    // Updated whatever the state, so that a held foot is not taken for a new press later.
    li.pressed = pressed;
  }
  st.live_score = add_sat(st.live_score, delta);
  if (delta != 0 || !triggered.empty()) {
    auto list = [](const std::vector<std::string>& v) {
      std::string s = "[";
      for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + quote(v[i]);
      return s + "]";
    };
    log::out(fmt::format("[frame {}] 触发 {} | 本帧 {:+} | 总分 {}{}", st.live_frames, list(triggered), delta,
                         st.live_score, lights_off.empty() ? std::string() : " | 灭灯 " + list(lights_off)));
    emit_event(*env.listener, event::Step{std::move(lights_off), std::move(hits), st.live_frames, delta,
                                          st.rule.lives, st.rule.max_lives});
  }
  env.status->set_stage(PlayerStage::Audio);
  if (st.sound)
    for (const LiveInstance* li : sounding)
      if (li->element->sound_resource_id)
        audio::play_sfx(st.sound->engine, *li->element->sound_resource_id, li->element->sound_gain);
}

}  // namespace

}  // namespace tavik::player
