#include "editor/shell/config.hpp"

#include "editor/shell/start.hpp"

namespace tavik::shell {

// Fills the configuration from the shared constants and from literals; the window's page, size and
// flags keep the defaults WindowConfig declares, and the placeholders in update_endpoint are
// stored unexpanded.
AppConfig generate_context() {
  AppConfig c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.package_name = "orvane-editor";
  c.main_window.label = kMainLabel;
  c.main_window.title = kWindowTitle;
  c.dev_url = "http://127.0.0.1:2176/";
  c.update_endpoint =
      "/api/app/update?product=qvx-editor&version={{current_version}}&arch={{arch}}&target={{target}}";
  c.install_mode = "passive";
  return c;
}

}  // namespace tavik::shell
