// Fuzzes the web address parser of the window commands with arbitrary text;
// a parsed address must parse again to itself.
#include "editor/commands/web_url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto url = tavik::commands::web::parse(text, error);
  if (!url || url->host.empty()) return 0;
  auto again = tavik::commands::web::parse(url->href, error);
  if (!again || again->href != url->href || again->host != url->host) std::abort();
  return 0;
}
