// The version rules: reading a version the user gives, the default next
// version and the version a publish gets.
#include "engine/app/publish_cmd/internal.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace tavik::publish_cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kVersionPieceMax = 4294967295u;

std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An unsigned 32-bit decimal number, a leading "+" accepted.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The patch number of `version` when its first two pieces are `base`.
std::optional<std::uint64_t> patch_on(std::string_view base, std::string_view version) {
  if (version.size() <= base.size() + 1 || version.substr(0, base.size()) != base || version[base.size()] != '.')
    return std::nullopt;
  const std::string_view patch = version.substr(base.size() + 1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(patch.data(), patch.data() + patch.size(), n);
  if (ec != std::errc() || end != patch.data() + patch.size()) return std::nullopt;
  return n;
}

}  // namespace

namespace detail {

// Reads that never end a publish: a failure counts as no value.
std::optional<std::string> meta_or_none(store::Pool& pool, const std::string& key) {
  try {
    return store::get_meta(pool, key);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The version this publish gets (step "Version" of a publish). `on_disk`
// are the versions whose archive "{version}.vrka" is in the profile's folder,
// with a row or without one (a restored database, an archive copied in by
// hand): neither kind of number is given again, and a default goes past
// every one of them on its base.
std::string choose_version(store::Pool& pool, const std::string& profile_id,
                           const std::optional<std::string>& requested,
                           const std::optional<store::PublishVersion>& newest, const std::set<std::string>& on_disk) {
  if (requested && !text::trim(*requested).empty()) {
    const auto given = read_version(*requested);
    if (!given) throw Error(version_refusal(*requested));
    if (store::get_publish_version(pool, profile_id, *given))
      throw Error(ErrorKind::version_changed, fmt::format("版本 {} 已存在：换个版本号，或用默认的下一版", *given));
    if (on_disk.count(*given))
      throw Error(ErrorKind::version_changed, fmt::format("版本 {} 的归档已在「{}/{}」里（没有版本记录，也许来自恢复的工程库）：它保留着，"
                              "换个版本号，或用默认的下一版",
                              *given, std::string(project::kDeliveryDir), log_text(profile_id)));
    return *given;
  }
  std::string base_text;
  if (auto stored = meta_or_none(pool, "publish_base:" + profile_id)) {
    base_text = version_base(*stored);
  } else {
    base_text = newest ? version_base(newest->version) : "1.0";
  }
  std::optional<std::string> newest_version;
  if (newest) newest_version = newest->version;
  std::string version = default_version(base_text, newest_version);
  const std::string base = version_base(base_text);
  std::uint64_t patch = patch_on(base, version).value_or(0);
  // Past every version of the base that has a row or an archive.
  std::vector<std::string> taken(on_disk.begin(), on_disk.end());
  for (const auto& row : store::list_publish_versions(pool, profile_id, std::numeric_limits<std::uint32_t>::max()))
    taken.push_back(row.version);
  for (const auto& v : taken)
    if (auto n = patch_on(base, v); n && *n >= patch) patch = std::min<std::uint64_t>(*n, kVersionPieceMax) + 1;
  version = fmt::format("{}.{}", base, patch);
  // A default never lands on a version the profile already has.
  while (patch <= kVersionPieceMax &&
         (on_disk.count(version) || store::get_publish_version(pool, profile_id, version)))
    version = fmt::format("{}.{}", base, ++patch);
  // Every piece of a version stays within its range, the default as well.
  if (!is_version_text(version))
    throw Error(fmt::format("默认的下一版 {} 超出了版本号的范围（每段最大 {}）：请指定一个新的版本号 x.y.z", version,
                            kVersionPieceMax));
  return version;
}

}  // namespace detail

// ---- Version rules ----

std::string version_base(std::string_view version) {
  const auto pieces = split_dots(strip_v(text::trim(version)));
  const std::uint32_t x = parse_u32(pieces[0]).value_or(1);
  const std::uint32_t y = pieces.size() > 1 ? parse_u32(pieces[1]).value_or(0) : 0;
  return fmt::format("{}.{}", x, y);
}

bool is_version_text(std::string_view text) {
  const auto pieces = split_dots(text);
  if (pieces.size() != 3) return false;
  for (auto p : pieces) {
    if (p.empty() || (p.size() > 1 && p.front() == '0')) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
    if (!parse_u32(p)) return false;
  }
  return true;
}

std::optional<std::string> read_version(std::string_view text) {
  std::string_view v = text::trim(text);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (!is_version_text(v)) return std::nullopt;
  return std::string(v);
}

std::string version_refusal(std::string_view text) {
  return fmt::format("版本号要写成 x.y.z（三段数字），收到「{}」", text::to_valid_utf8_lossy(text::trim(text)));
}

std::string log_text(std::string_view text) {
  const std::string valid = text::to_valid_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (const char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

std::string default_version(std::string_view base_text, const std::optional<std::string>& newest) {
  const std::string base = version_base(base_text);
  std::uint64_t patch = 0;
  if (newest) {
    const auto pieces = split_dots(strip_v(text::trim(*newest)));
    if (pieces.size() >= 2 && fmt::format("{}.{}", pieces[0], pieces[1]) == base) {
      if (pieces.size() == 2) {
        patch = 1;
      } else if (auto n = parse_u32(pieces[2])) {
        patch = std::uint64_t{*n} + 1;
      } else {
        patch = 1;
      }
    }
  }
  return fmt::format("{}.{}", base, patch);
}

}  // namespace tavik::publish_cmd
