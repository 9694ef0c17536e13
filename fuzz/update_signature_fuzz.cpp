// libFuzzer target: minisign signature texts and public keys taken from an
// update's release description, checked against a package.
// links: tavik_editor_update
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "editor/update/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // First line: the public key; the rest: the signature text.
  const auto nl = in.find('\n');
  const std::string_view key = in.substr(0, nl);
  const std::string_view sig = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  try {
    tavik::update::verify_minisign("package bytes", sig, key);
  } catch (const tavik::Error&) {
  }
  try {
    tavik::update::verify_minisign(in, in, "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3");
  } catch (const tavik::Error&) {
  }
  return 0;
}
