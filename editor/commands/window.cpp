// Window, browser and player commands: opening files, folders and addresses
// with the desktop's default programs (xdg-open, an argument vector), the
// game window, the application's identity and the stage player search.
// Presenting a project in the player is in present.cpp.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/text.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/commands/shell_hooks.hpp"
#include "editor/commands/web_url.hpp"
#include "editor/playback/stage_player.hpp"
#include "editor/stage/current.hpp"
#include "editor/stage/setup.hpp"
#include "engine/app/cmd/version.hpp"

namespace tavik::commands::handlers {

namespace fs = std::filesystem;

namespace {

enum class UrlRule { LocalPreview, Https };

// The serialised address when it passes the command's rule.
std::string checked_url(std::string_view text, UrlRule rule) {
  std::string error;
  auto url = web::parse(text, error);
  if (rule == UrlRule::LocalPreview) {
    if (!url) throw Error(fmt::format("预览地址无效：{}", error));
    if (url->scheme != "http" || (url->host != "127.0.0.1" && url->host != "localhost"))
      throw Error("只允许打开本机预览地址");
  } else {
    if (!url) throw Error(fmt::format("地址无效：{}", error));
    if (url->scheme != "https") throw Error("只允许打开 https 地址");
  }
  return url->href;
}

// Hands one argument to the desktop's opener; `failure` takes the system text.
void xdg_open(const std::string& what, std::string_view failure) {
  try {
    playback::start_detached({"xdg-open", what});
  } catch (const Error& e) {
    throw Error(fmt::format(fmt::runtime(failure), e.message()));
  }
}

bool inside(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

std::optional<fs::path> chosen_player(const std::optional<std::string>& player) {
  if (!player) return std::nullopt;
  std::string_view t = text::trim(*player);
  if (t.empty()) return std::nullopt;
  std::error_code ec;
  fs::path p{std::string(t)};
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

}  // namespace

Reply qvx_open_external(Args& args) {
  const auto path = args.get<std::string>("path");
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(fs::path(path), ec)) throw Error(fmt::format("文件不存在：{}", path));
  // Only files of the open stage project are handed to their default program.
  const fs::path file = fs::canonical(fs::path(path), ec);
  const auto project = stage_project::editor_current_project();
  fs::path root;
  if (!ec && project) root = fs::canonical(fs::path(*project), ec);
  if (ec || root.empty() || !inside(file, root)) throw Error(fmt::format("只允许打开当前工程里的文件：{}", path));
  xdg_open(file.string(), "打开失败：{}");
  return Reply::null();
}

Reply qvx_reveal_path(Args& args) {
  const auto path = args.get<std::string>("path");
  std::error_code ec;
  const fs::path p{path};
  if (path.empty() || !fs::exists(p, ec)) throw Error(fmt::format("路径不存在：{}", path));
  // Always a folder: the file manager shows it, nothing is run.
  fs::path folder = fs::is_directory(p, ec) ? p : p.parent_path();
  if (folder.empty()) folder = p;
  fs::path absolute = fs::canonical(folder, ec);
  if (ec) absolute = fs::absolute(folder, ec);
  xdg_open(absolute.string(), "打开失败：{}");
  return Reply::null();
}

Reply qvx_open_url_in_browser(Args& args) {
  const auto url = args.get<std::string>("url");
  xdg_open(checked_url(url, UrlRule::LocalPreview), "打开浏览器失败：{}");
  return Reply::null();
}

Reply qvx_open_url_external(Args& args) {
  const auto url = args.get<std::string>("url");
  xdg_open(checked_url(url, UrlRule::Https), "打开链接失败：{}");
  return Reply::null();
}

Reply qvx_open_game_window(Args& args) {
  GameWindowRequest req;
  req.url = args.get<std::string>("url");
  req.title = args.get<std::string>("title");
  req.width = args.get<std::uint32_t>("w");
  req.height = args.get<std::uint32_t>("h");
  req.url = checked_url(req.url, UrlRule::LocalPreview);
  auto hooks = shell_hooks();
  if (!hooks.open_game_window) throw Error("创建游戏窗口失败：没有窗口系统");
  hooks.open_game_window(req);
  return Reply::null();
}

Reply qvx_app_info(Args&) {
  nlohmann::json v;  // keys in sorted order
  v["version"] = std::string(cmd::kProductVersion);
  v["skillVersion"] = stage_project::ai_files().builtin_skill_version();
  v["product"] = std::string(kAppProduct);
  v["identifier"] = std::string(kAppIdentifier);
  return Reply::value(v);
}

Reply qvx_player_probe(Args& args) {
  const auto player = args.get<std::optional<std::string>>("player");
  auto found = playback::find_stage_player(chosen_player(player));
  if (!found) return Reply::null();
  return Reply::string(found->string());
}

}  // namespace tavik::commands::handlers
