// The declared screen sizes of a site document ("screens").
#include "engine/engine/project/screens.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  for (const auto& [name, dims] : screens::parse_screens(fuzz::json_input(data, size)))
    (void)screens::safe_screen_name(name);
  return 0;
}
