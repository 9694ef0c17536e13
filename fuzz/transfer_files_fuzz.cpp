// The files a transfer reads from another machine: a library file or a
// package's library.json (schema version, element and device lists, assets),
// and a venue document whose device ids follow renamed devices. Any bytes
// either read or are passed over; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "editor/transfer/files.hpp"
#include "fuzz/fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavik::fuzz::json_input(data, size);
  auto doc = tavik::json::parse_generic(text);
  if (!doc.is_discarded()) {
    (void)tavik::lib::library_schema_version(doc);
    auto lists = tavik::lib::read_library_document(doc);
    for (const auto& d : lists.devices) (void)tavik::lib::venue_free_device_json(d);
  }
  (void)tavik::lib::remap_device_ids(text, {{"a", "a_copy1"}, {"dev_1", "dev_1_copy2"}});
  return 0;
}
