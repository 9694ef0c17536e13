#pragma once
// Digests and encodings: SHA-256, base64 (RFC 4648, padded), SipHash, FNV-1a.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::hash {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// Lower-case hexadecimal SHA-256 of the bytes (64 digits).
std::string sha256_hex(std::string_view bytes);
// Incremental SHA-256 for large inputs.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // finishes the digest
private:
  void* ctx_;
};

std::string to_hex(const std::uint8_t* data, std::size_t n);

std::string base64_encode(std::string_view bytes);
// Strict decode: padded standard alphabet only, no white space, canonical
// trailing bits. Returns nullopt on anything else.
std::optional<std::string> base64_decode(std::string_view text);

// SipHash-c-d with a 128-bit key given as two little-endian words.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
// SipHash-1-3 with a zero key.
std::uint64_t siphash13(std::string_view bytes);

// Incremental SipHash-1-3 with a zero key, for hashing a stream of writes.
class SipHasher13 {
public:
  SipHasher13();
  void write(std::string_view bytes);
  void write_u8(std::uint8_t v);
  void write_u32(std::uint32_t v);  // little-endian bytes
  void write_u64(std::uint64_t v);  // little-endian bytes
  std::uint64_t finish() const;

private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  std::uint64_t length_ = 0;
};

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t seed = kFnvOffset);
// 16 lower-case hexadecimal digits.
std::string hex16(std::uint64_t v);

}  // namespace tavik::hash
