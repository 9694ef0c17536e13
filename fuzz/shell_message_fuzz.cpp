// libFuzzer target: messages a page posts to the editor's bridge (from a page
// outside the app's origin, so nothing runs), and packed front-end files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "editor/shell/bridge.hpp"
#include "editor/shell/files.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavik::fuzz::json_input(data, size);
  tavik::shell::handle_message(text, tavik::shell::Caller{false, "screen_fuzz"}, [](std::string) {});
  // The id of a call that cannot be read, found without reading it.
  (void)tavik::shell::message_call_id(text);
  (void)tavik::shell::brotli_decode(text, std::size_t(1) << 20);
  return 0;
}
