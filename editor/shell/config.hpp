#pragma once
// The application's fixed configuration: identity, the main window, where
// the front end comes from, and the self-update settings. Built once at start
// on its own thread; never changed afterwards.
#include <string>

namespace tavik::shell {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  int width = 1100, height = 720;          // logical pixels
  int min_width = 900, min_height = 600;   // no maximum
  bool visible = true, focused = true, resizable = true, decorated = false;
};

struct AppConfig {
  std::string product_name, version, identifier, package_name;
  WindowConfig main_window;
  std::string dev_url;        // the development server of a development build
  std::string update_endpoint;  // with {{current_version}}, {{arch}}, {{target}}
  std::string update_pubkey;  // minisign public key, base64; empty: not configured
  std::string install_mode;
};

AppConfig generate_context();

}  // namespace tavik::shell
