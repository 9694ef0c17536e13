// The "elements" list of an imported library or project file, and the
// element the front end sends: any bytes either read or give a ReadError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "editor/workspace/dto.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavik::fuzz::json_input(data, size);
  try {
    for (const auto& e : tavik::lib::deserialize_element_text(text)) (void)tavik::lib::element_json_text(e);
  } catch (const tavik::json::ReadError&) {
  }
  try {
    auto value = tavik::json::read<nlohmann::json>(text);
    try {
      (void)tavik::lib::deserialize_element(value);
    } catch (const tavik::json::ReadError&) {
    }
    try {
      (void)tavik::lib::element_payload_from_json(value);
    } catch (const tavik::json::ReadError&) {
    }
  } catch (const tavik::json::ReadError&) {
  }
  return 0;
}
