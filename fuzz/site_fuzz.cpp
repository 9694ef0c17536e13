// The site document of a venue: its screens and its wiring (`assembly`),
// checked against a few grids as the publish and play commands do.
#include "common/error.hpp"
#include "common/json_read.hpp"
#include "engine/engine/project/assembly.hpp"
#include "engine/engine/project/screens.hpp"
#include "fuzz/fuzz_util.hpp"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  const std::string_view text = fuzz::json_input(data, size);
  (void)screens::parse_screens(text);
  const nlohmann::json site = json::parse_generic(text);
  if (site.is_discarded()) return 0;
  const auto wiring = assembly::parse_assembly(site);
  if (!wiring) return 0;
  for (const auto& [w, h] : {std::pair{7u, 7u}, std::pair{16u, 16u}, std::pair{1u, 300u}}) {
    try {
      (void)assembly::check_assembly(*wiring, w, h);
    } catch (const Error&) {
    }
  }
  return 0;
}
