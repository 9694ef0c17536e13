// Minisign signatures (Ed25519): the legacy form "Ed" signs the data itself,
// the prehashed form "ED" signs its BLAKE2b-512 hash; both carry a global
// signature over the signature and the trusted comment.
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "editor/update/update.hpp"

namespace tavik::update {

namespace {

[[noreturn]] void bad(std::string_view what) {
  throw SignatureError(fmt::format("signature verification failed: {}", what));
}

void init_sodium() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) bad("the signature library cannot start");
}

std::vector<unsigned char> decode64(std::string_view text, std::string_view what) {
  // An empty text decodes to nothing; the library must not see its null data.
  if (text.empty()) return {};
  // Base64 text is longer than the bytes it encodes, so its own length is always room enough; the
  // vector is cut to the decoded length afterwards.
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  // With no end pointer given, libsodium fails on trailing characters it could not decode instead
  // of stopping quietly before them.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    bad(fmt::format("{} is not valid base64", what));
  out.resize(len);
  return out;
}

// Splits into lines without their "\n" or "\r\n" and drops blank ones, so "a\r\n\nb" gives "a" and
// "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

void verify_minisign(std::string_view data, std::string_view signature_text, std::string_view public_key) {
  init_sodium();
  // Public key: the key line, optionally after an "untrusted comment:" line.
  std::string_view key_line;
  // If several lines are no comment, the last one wins. With none, the key line stays empty,
  // decodes to nothing and fails the length check below.
  for (auto l : lines_of(public_key))
    if (!l.starts_with("untrusted comment:")) key_line = text::trim(l);
  const auto pk = decode64(key_line, "the public key");
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The length is tested first, so the
  // indexing after it stays in range; the key says "Ed" for both signature forms.
  if (pk.size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || pk[0] != 'E' || pk[1] != 'd')
    bad("the public key is not a minisign Ed25519 key");

  const auto ls = lines_of(signature_text);
  // After blank lines are dropped, the order is fixed: untrusted comment, signature, trusted
  // comment, global signature. Lines after the fourth are ignored.
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
    bad("the signature is not in minisign form");
  const auto sig = decode64(text::trim(ls[1]), "the signature");
  if (sig.size() != 2 + 8 + crypto_sign_BYTES) bad("the signature has the wrong length");
  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  if (!prehashed && !(sig[0] == 'E' && sig[1] == 'd')) bad("unknown signature algorithm");
  // Compares the key ids, so that a signature by another key gets its own message rather than a
  // failed match.
  if (!std::equal(sig.begin() + 2, sig.begin() + 10, pk.begin() + 2))
    bad("the signature was made with another key");
  const unsigned char* key = pk.data() + 10;
  const unsigned char* s = sig.data() + 10;

  int rc;
  if (prehashed) {
    // The maximum size is 64 bytes, which is the BLAKE2b-512 hash that the prehashed form signs.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> h{};
    crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(s, h.data(), h.size(), key);
  } else {
    rc = crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key);
  }
  if (rc != 0) bad("the package does not match its signature");

  // Not trimmed, unlike the base64 lines: the comment's exact bytes are signed, so a trailing
  // space counts.
  const std::string_view trusted = ls[2].substr(std::string_view("trusted comment: ").size());
  const auto global = decode64(text::trim(ls[3]), "the global signature");
  if (global.size() != crypto_sign_BYTES) bad("the global signature has the wrong length");
  // The global signature covers the bare 64 signature bytes, without algorithm and key id,
  // followed by the comment without its prefix.
  std::string signed_part(reinterpret_cast<const char*>(s), crypto_sign_BYTES);
  signed_part.append(trusted);
  if (crypto_sign_verify_detached(global.data(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key) != 0)
    bad("the trusted comment does not match its signature");
}

}  // namespace tavik::update
