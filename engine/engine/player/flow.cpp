// Level flow: a level's exits, transition clips, and switching, restarting
// or stopping levels.
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/engine/bake/bake_db.hpp"
#include "engine/engine/player/content.hpp"
#include "engine/engine/player/frame.hpp"
#include "engine/engine/player/thread.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavik::player {

std::string_view exit_kind_name(ExitKind kind) {
  switch (kind) {
    case ExitKind::Win: return "成功";
    case ExitKind::Lose: return "失败";
    default: return "播完";
  }
}

// Picks the target and extras that belong to `kind`, then fills the action from them
// independently: an exit may have extras such as a sound without naming a target, and then
// default_target still applies.
ExitAction resolve_exit(const artifact::ArtifactLevel& level, ExitKind kind,
                        const std::vector<artifact::ArtifactLevel>& levels, ExitTarget default_target) {
  const std::optional<std::string>* target = &level.next_level_id;
  const std::optional<artifact::ExitExt>* ext = &level.next_ext;
  if (kind == ExitKind::Win) {
    target = &level.on_win_level_id;
    ext = &level.on_win_ext;
  } else if (kind == ExitKind::Lose) {
    target = &level.on_lose_level_id;
    ext = &level.on_lose_ext;
  }
  ExitAction a;
  a.exit_kind = kind;
  a.target = default_target;
  if (*target) {
    const std::string& t = **target;
    if (t == "@loop") a.target = ExitTarget::Loop;
    else if (t == "@stop") a.target = ExitTarget::Stop;
    else if (t == "@next") a.target = ExitTarget::Next;
    else if (t == "@prev") a.target = ExitTarget::Prev;
    else {
      // Text that is no keyword is taken as a level id. Stop is set first and replaced only on a
      // match, so an unknown id does not fall back to default_target.
      a.target = ExitTarget::Stop;
      for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i].id == t) {
          a.target = ExitTarget::Level;
          a.target_index = i;
          break;
        }
    }
  }
  if (*ext) {
    const artifact::ExitExt& e = **ext;
    // A blank clip name counts as no clip, which spares carry_out_exit a pointless lookup and
    // warning.
    if (e.clip && !text::trim(*e.clip).empty()) a.clip = e.clip;
    a.sfx = e.sfx;
    a.screen_event = e.screen_event;
  }
  // An explicit reset is taken as it stands, even for a lost level. Without one, losing resets
  // everything, while winning or reaching the end resets nothing.
  if (*ext && (*ext)->reset) {
    a.reset_lights = (*ext)->reset->lights;
    a.reset_score = (*ext)->reset->score;
    a.reset_lives = (*ext)->reset->lives;
  } else if (kind == ExitKind::Lose) {
    a.reset_lights = a.reset_score = a.reset_lives = true;
  }
  return a;
}

std::int32_t level_max_lives(const artifact::ArtifactLevel& level) {
  if (!compile::find_rule(level.game_mode)) return 0;
  return static_cast<std::int32_t>(bake_db::max_lives(level.game_params));
}

// Asks the current level's rule whether the game is over and, if so, takes the matching exit. The
// result is that of the exit: a finished game that restarts or switches level still returns false.
bool rule_game_over(const LoopEnv& env, LoopState& st) {
  const auto& level = env.content->levels[st.level];
  const compile::GameRule* rule = compile::find_rule(level.game_mode);
  if (!rule) return false;
  const bool over = rule->check(st.rule, st.params[st.level], env.fps);
  // Copied before the early return, so the published score follows the rule on each call and not
  // just at the end of a game.
  st.total_score = st.rule.score;
  env.status->score.store(st.total_score, std::memory_order_relaxed);
  if (!over) return false;
  core_line(fmt::format("本局结束 —— {}", rule->end_text(st.rule)));
  // Outcomes other than 1 and 2 count as a plain end, which loops by default, whereas a win or
  // loss without a target stops play.
  const ExitKind kind = st.rule.outcome == 1 ? ExitKind::Win : st.rule.outcome == 2 ? ExitKind::Lose : ExitKind::End;
  const ExitAction action = resolve_exit(level, kind, env.content->levels,
                                         kind == ExitKind::End ? ExitTarget::Loop : ExitTarget::Stop);
  return carry_out_exit(env, st, action);
}

bool level_end_exit(const LoopEnv& env, LoopState& st) {
  // Stopped before the exit runs, so the background does not carry on under a transition clip.
  if (st.sound) audio::stop_background(st.sound->engine);
  const ExitAction action =
      resolve_exit(env.content->levels[st.level], ExitKind::End, env.content->levels, ExitTarget::Loop);
  return carry_out_exit(env, st, action);
}

// Announces the screen event and sound first, then either parks the action behind a clip or
// switches at once. Returning false with pending_clip set keeps play going; the stored action
// holds the target and resets for when the clip is done.
bool carry_out_exit(const LoopEnv& env, LoopState& st, const ExitAction& action) {
  if (action.screen_event)
    emit_event(*env.listener,
               event::Screen{action.screen_event->key, action.screen_event->text, st.level, st.total_score});
  if (action.sfx && st.sound) audio::play_sfx(st.sound->engine, *action.sfx, 1.0f);
  if (action.clip) {
    const auto& clips = env.content->clips;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      // The first clip in the slot that has frames wins; an empty one would give nothing to show.
      if (clips[i].slot != action.clip || clips[i].frames.empty()) continue;
      core_line(fmt::format("插播转场片段「{}」（槽 {}）", clips[i].name, *action.clip));
      emit_event(*env.listener, event::Screen{"clip-start", clips[i].name, st.level, st.total_score});
      st.level_frame = 0;
      st.pending_clip = PendingClip{action, i, 0};
      return false;
    }
    log::warn("core", fmt::format("转场片段槽 {} 没有素材，直接执行出口", *action.clip));
  }
  return switch_level(env, st, action);
}

// Works in two steps: first decide the move and the destination, then apply the resets, which run
// for every move including a stop. Returns true only for a stop.
bool switch_level(const LoopEnv& env, LoopState& st, const ExitAction& action) {
  const auto& levels = env.content->levels;
  const std::size_t count = levels.size();
  const std::size_t cur = st.level;
  // Restart is the fallback: Loop, Prev on the first level, and a target that is the current level
  // or out of range all end up here.
  enum class Move { Switch, Restart, Stop } move = Move::Restart;
  std::size_t to = cur;
  switch (action.target) {
    case ExitTarget::Prev:
      if (cur > 0) {
        move = Move::Switch;
        to = cur - 1;
      }
      break;
    case ExitTarget::Next:
      if (cur + 1 < count) {
        move = Move::Switch;
        to = cur + 1;
      } else {
        move = Move::Stop;
      }
      break;
    case ExitTarget::Level:
      if (action.target_index != cur && action.target_index < count) {
        move = Move::Switch;
        to = action.target_index;
      }
      break;
    case ExitTarget::Loop: break;
    case ExitTarget::Stop: move = Move::Stop; break;
  }
  // The cap comes from the level being entered, not the one being left.
  const std::int32_t max_lives = level_max_lives(levels[to]);
  // The dead set holds member keys, which have meaning only within one level's frames; kept across
  // a switch, they would black out unrelated cells of the new level.
  if (move == Move::Switch || action.reset_lights) st.dead.clear();

  std::string parts;
  for (auto [on, name] : {std::pair{action.reset_lights, "灯"}, {action.reset_score, "分"}, {action.reset_lives, "命"}})
    if (on) parts += (parts.empty() ? "" : "+") + std::string(name);
  std::string desc = parts.empty() ? std::string("不重置") : "重置 " + parts;
  // Says in the log that the lights were cleared by the switch although the exit did not ask for
  // it.
  if (move == Move::Switch && !action.reset_lights) desc += "；换关清灯";

  // Must precede the rebuilding of st.rule below, which takes its score from total_score.
  if (action.reset_score) {
    st.total_score = 0;
    env.status->score.store(0, std::memory_order_relaxed);
  }
  // Kept lives are fitted to the new cap: 5 lives entering a level with a cap of 3 become 3. A cap
  // of 0 means the level has no rule or allows none, and gives 0.
  const std::int32_t lives =
      !action.reset_lives && max_lives > 0 ? std::clamp(st.rule.lives, 0, max_lives) : max_lives;
  // A fresh state drops the outcome and progress of the finished game; only score and lives are
  // carried over.
  st.rule = compile::RuleState{};
  st.rule.score = st.total_score;
  st.rule.lives = lives;
  st.rule.max_lives = max_lives;

  const std::string_view kind = exit_kind_name(action.exit_kind);
  switch (move) {
    case Move::Stop:
      // "@next" on the last level stops because there is no next level,
      // not because the exit says so.
      if (action.target == ExitTarget::Next)
        core_line(fmt::format("本关结束（{} 出口是 @next，但这已是最后一关，没有下一关：停止播放）", kind));
      else
        core_line(fmt::format("本关结束（{} 出口配置为停止）", kind));
      return true;
    case Move::Switch:
      core_line(fmt::format("转场（{}）：{} → {}（{}）", kind, levels[cur].name, levels[to].name, desc));
      // Lets the new level log its own first short restart.
      st.quiet_end_restarts = false;
      st.level_frame = 0;
      st.level = to;
      if (st.sound) audio::stop_all(st.sound->engine);
      set_current_level(*env.status, to, levels[to].name);
      emit_event(*env.listener, event::LevelChange{levels[to].name, to, st.total_score, lives, max_lives});
      return false;
    case Move::Restart: {
      // A level shorter than a second that restarts at its end (one of
      // "totalFrames": 0 has one frame) would log a line every few frames:
      // the first restart says so, the next ones at its end are quiet.
      const std::size_t frames = levels[cur].frames.size();
      // At 30 fps a 12-frame level counts as short and a 30-frame one does not. Restarts after a
      // win or loss are never short loops, so they are logged and also clear the quiet flag.
      const bool short_loop = action.exit_kind == ExitKind::End && frames < env.fps;
      if (!(short_loop && st.quiet_end_restarts)) {
        std::string line = fmt::format("{} → 本关重开：{}（{}）", kind, levels[cur].name, desc);
        if (short_loop) line += fmt::format("；本关只有 {} 帧，之后每次播完重开不再逐条打印", frames);
        core_line(line);
      }
      st.quiet_end_restarts = short_loop;
      st.level_frame = 0;
      if (st.sound) audio::stop_background(st.sound->engine);
      return false;
    }
  }
  return false;
}

}  // namespace tavik::player
