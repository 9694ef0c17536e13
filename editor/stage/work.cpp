#include "editor/stage/work.hpp"

#include <sys/random.h>

#include <array>
#include <cstring>
#include <fmt/format.h>

#include "common/hash.hpp"
#include "common/sys.hpp"
#include "editor/stage/files.hpp"

namespace tavik::stage_project {

namespace {

struct ThreadKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  ThreadKey() {
    std::array<std::uint64_t, 2> k{};
    std::size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(k.data());
    while (got < sizeof k) {
      ssize_t n = ::getrandom(p + got, sizeof k - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    k0 = k[0];
    k1 = k[1];
  }
};

// Each hasher made on a thread takes the thread's key with its first word
// one further along, so two ids of the same millisecond differ.
std::uint64_t random_for(std::uint64_t now_ms) {
  thread_local ThreadKey key;
  std::uint64_t k0 = key.k0++;
  unsigned char bytes[16] = {};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(now_ms >> (8 * i));
  return hash::siphash(1, 3, k0, key.k1, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

std::string new_work_id(std::uint64_t now_ms) { return fmt::format("w-{:x}-{:08x}", now_ms, random_for(now_ms)); }

nlohmann::json ensure_work_json(const std::filesystem::path& project, std::string_view name) {
  std::filesystem::path file = project / "work.json";
  std::string text;
  if (read_whole(file, text) == 0) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  std::uint64_t now = lib::unix_now_ms();
  nlohmann::json record = {
      {"schemaVersion", 1}, {"id", new_work_id(now)},  {"name", std::string(name)}, {"author", ""},
      {"cover", ""},        {"createdAtMs", now},      {"updatedAtMs", now},
  };
  write_atomic(file, pretty(record));
  return record;
}

}  // namespace tavik::stage_project
