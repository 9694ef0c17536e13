// The frame document as the master export reads it: straight from the text
// into typed records, checked against the same document read as a generic
// value (the two must agree whenever the first one reads it).
#include "common/json_read.hpp"
#include "engine/engine/export/frames.hpp"
#include "engine/engine/export/frames_check.hpp"
#include "fuzz/fuzz_util.hpp"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavik;
  static const export_::KindsMap kinds{{"deco", "STATIC"}, {"trap", "TRAP"}, {"safe", "SAFE"}};
  const std::string_view text = fuzz::json_input(data, size);
  auto plain = export_::read_frame_doc(text, kinds);
  if (!plain) return 0;
  nlohmann::json model;
  try {
    model = json::read<nlohmann::json>(text);
  } catch (const json::ReadError&) {
    std::fprintf(stderr, "read as records but not as a generic value\n");
    std::abort();
  }
  const std::string diff = export_::frame_doc_difference(*plain, export_::frame_doc_of(model, kinds));
  if (!diff.empty()) {
    std::fprintf(stderr, "records differ: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
