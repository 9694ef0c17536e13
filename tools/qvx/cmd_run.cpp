// qvx run: plays a project on its venue through the player core.
#include "tools/qvx/cli.hpp"

#include "common/error.hpp"
#include "engine/app/run_cmd/run_cmd.hpp"

#include <charconv>
#include <mutex>
#include <ostream>

namespace tavik::qvx {

int cmd_run(const Args& a, std::ostream& out, std::ostream&) {
  // Played until it is stopped: a stop ends it without a line of its own.
  say_when_stopped({});
  check_positional(a, 1, 1, "工程目录", "qvx run <目录> [--frames N] [--level 关卡] [--profile 配置id] [--to IP[:端口]]");
  run_cmd::RunOptions opt;
  if (auto frames = a.option("frames")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(frames->data(), frames->data() + frames->size(), n);
    if (frames->empty() || ec != std::errc() || end != frames->data() + frames->size() || n == 0)
      throw Error("帧数写法不对：" + *frames + "（应为正整数）");
    opt.frames = n;
  }
  opt.level = a.option("level");
  opt.profile = a.option("profile");
  opt.to = a.option("to");
  std::mutex mu;
  opt.note = [&](const std::string& line) {
    std::lock_guard lk(mu);
    out << line << "\n" << std::flush;
  };
  const auto outcome = run_cmd::run_project(a.positional[0], opt, [&](const player::PlayerEvent& e) {
    if (auto line = run_cmd::event_line(e)) {
      std::lock_guard lk(mu);
      out << *line << "\n" << std::flush;
    }
  });
  out << "已播放 " << outcome.frames << " 帧（发布配置 " << outcome.profile_id << "）\n";
  return 0;
}

}  // namespace tavik::qvx
