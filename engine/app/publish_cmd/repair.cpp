// The repair of what publishes and deletions stopped by a kill left in
// 交付产物.
#include "engine/app/publish_cmd/internal.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>

namespace tavik::publish_cmd {

namespace fs = std::filesystem;

namespace {

// A version as numbers, for ordering ("1.0.10" after "1.0.9"); a text that
// is no version orders first.
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> version_order(std::string_view v) {
  std::uint64_t n[3] = {0, 0, 0};
  std::size_t i = 0;
  for (char c : v) {
    if (c == '.') {
      if (++i == 3) break;
    } else if (c >= '0' && c <= '9') {
      n[i] = std::min<std::uint64_t>(n[i] * 10 + static_cast<std::uint64_t>(c - '0'), UINT32_MAX);
    }
  }
  return {n[0], n[1], n[2]};
}

}  // namespace

std::optional<std::string> archive_mismatch(const store::PublishVersion& row, std::uint64_t archive_bytes,
                                            const fs::path& archive) {
  // Rows of earlier builds may hold no size: nothing to compare then.
  if (row.bytes <= 0 || static_cast<std::uint64_t>(row.bytes) == archive_bytes) return std::nullopt;
  return fmt::format("版本 {} 的记录和它的归档对不上：记录是 {} 字节，归档 {} 是 {} 字节（工程库也许是从别的工程拷来的，"
                     "或归档被换过）：这个版本不会播放，也不会导出",
                     row.version, row.bytes, logged(archive), archive_bytes);
}

void check_archive_matches(const store::PublishVersion& row, std::uint64_t archive_bytes, const fs::path& archive) {
  if (auto why = archive_mismatch(row, archive_bytes, archive)) throw Error(*why);
}

namespace detail {

std::optional<std::string> unusable_archive(const store::PublishVersion& row, std::uint64_t size,
                                            const fs::path& archive) {
  if (auto why = archive_mismatch(row, size, archive)) return why;
  if (row.bytes <= 0 && size > kMaxUnrecordedArchiveBytes)
    return fmt::format("版本 {} 的归档过大：{}：这个版本不会播放，也不会导出", row.version,
                       fsx::too_large_refusal(archive, size, static_cast<std::size_t>(kMaxUnrecordedArchiveBytes)));
  return std::nullopt;
}

namespace {

std::string digest_refusal(const store::PublishVersion& row, const fs::path& archive) {
  return fmt::format("版本 {} 的归档 {} 和发布时记下的 SHA-256 对不上（大小没变，内容被改过或损坏了）："
                     "这个版本不会播放，也不会导出",
                     row.version, logged(archive));
}

// The bound within which the archive of `row` is read whole.
std::uint64_t read_bound(const store::PublishVersion& row) {
  return row.bytes > 0 ? static_cast<std::uint64_t>(row.bytes) : kMaxUnrecordedArchiveBytes;
}

}  // namespace

std::optional<std::string> digest_mismatch(const store::PublishVersion& row, int fd, const fs::path& archive) {
  if (!row.sha256) return std::nullopt;
  const auto digest = sha256_of(fd);
  if (!digest) return fmt::format("读归档产物失败：{}：{}", logged(archive), error_words(errno));
  if (*digest != *row.sha256) return digest_refusal(row, archive);
  return std::nullopt;
}

std::optional<std::string> digest_mismatch(const store::PublishVersion& row, std::string_view bytes,
                                           const fs::path& archive) {
  if (!row.sha256 || hash::sha256_hex(bytes) == *row.sha256) return std::nullopt;
  return digest_refusal(row, archive);
}

std::optional<std::string> archive_refusal(const store::PublishVersion& row, int fd, const fs::path& archive) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fmt::format("读归档产物失败：{}：{}", logged(archive), error_words(errno));
  if (auto why = unusable_archive(row, static_cast<std::uint64_t>(st.st_size), archive)) return why;
  if (row.sha256) return digest_mismatch(row, fd, archive);
  if (auto broken = not_an_artifact(fd, read_bound(row)))
    return fmt::format("版本 {} 的归档 {} 读不出完整的产物（{}），它的记录里也没有可以核对的摘要（较早的版本发布的）",
                       row.version, logged(archive), *broken);
  return std::nullopt;
}

std::string copied_from_archive_key(std::string_view profile_id) {
  return "delivery_copy_from_archive:" + std::string(profile_id);
}

std::optional<std::string> copied_not_vouched(store::Pool& pool, const store::PublishVersion& row, int fd,
                                              const fs::path& archive, const fs::path& copy) {
  const auto digest = sha256_of(fd);
  if (!digest) return std::nullopt;
  bool copied = true;  // a note that cannot be read vouches for nothing either
  try {
    copied = store::get_meta(pool, copied_from_archive_key(row.profile_id)) == digest;
  } catch (const Error&) {
  }
  if (!copied) return std::nullopt;
  return fmt::format("版本 {} 的归档 {} 和交付副本 {} 相同，但交付副本是从这个归档复制出来的（删除较新的版本时换回的，"
                     "或整理时补上、换上的），不能拿来核对；它的记录里也没有可以核对的摘要（较早的版本发布的）：归档发布后有没有被改动或"
                     "损坏，查不出来",
                     row.version, logged(archive), logged(copy));
}

namespace {

// Notes, before the delivery copy is written from the archive of `row` (a
// row without a digest) open as `fd`, the SHA-256 of the bytes it is
// written from (copied_from_archive_key). False, logged, when it cannot be
// noted: the copy is then left as it is, for the next time.
bool note_copied(store::Pool& pool, const store::PublishVersion& row, int fd) {
  std::string why;
  if (const auto digest = sha256_of(fd)) {
    try {
      store::set_meta(pool, copied_from_archive_key(row.profile_id), *digest);
      return true;
    } catch (const Error& e) {
      why = e.message();
    }
  } else {
    why = error_words(errno);
  }
  log::warn(kTag, fmt::format("最新版 {} 的归档没能记作交付副本的来源（{}）：交付副本这次没有换成它，下次再做", row.version,
                              why));
  return false;
}

// Records the SHA-256 of the archive of `row` (open as `fd`, at `archive`)
// in the row, which keeps none: only for an archive archive_refusal lets
// by (of the recorded size, reading as a whole artifact). A failure to
// write the row is left for the next time.
void record_digest(store::Pool& pool, const store::PublishVersion& row, int fd, const fs::path& archive) {
  if (archive_refusal(row, fd, archive)) return;
  const auto digest = sha256_of(fd);
  if (!digest) return;
  try {
    if (store::record_publish_digest(pool, row.id, *digest))
      log::info(kTag, fmt::format("版本 {} 的记录里没有摘要（较早的版本发布的），它的归档和交付副本相同：已记下归档的 SHA-256，"
                                  "以后归档被改动或损坏都查得出",
                                  row.version));
  } catch (const Error& e) {
    log::warn(kTag, fmt::format("版本 {} 的归档摘要没能记下（{}）：下次再记", row.version, e.message()));
  }
}

// What stands at the delivery copy's name `name` when it is no file to
// read: "不在", "是一个链接（没有跟着它读写）", ….
std::string standing(const fsx::Dir& delivery, const std::string& name) {
  switch (fsx::kind_at(delivery, name)) {
    case fsx::Kind::none: return "不在";
    case fsx::Kind::link: return "是一个链接（没有跟着它读写）";
    case fsx::Kind::folder: return "是一个文件夹";
    case fsx::Kind::file: return "打不开";
    default: return "不是普通文件";
  }
}

}  // namespace

// The repair of one profile's folders, held open. It removes only what a
// run no longer alive staged or was writing (staged files and the writer's
// temporary files); a final archive "{version}.vrka" is never removed: one
// without a row (a restored or older database, a file copied in by hand) is
// kept and named, and its number is never given to a new publish.
void repair_in(store::Pool& pool, const fsx::Dir& delivery, const fsx::Dir& archives, const std::string& profile) {
  auto has_row = [&](const std::string& version) {
    try {
      return store::get_publish_version(pool, profile, version).has_value();
    } catch (const Error&) {
      return true;  // unknown: nothing is removed
    }
  };
  // The atomic writer's temporary files of runs that have ended, in both
  // folders: as big as an archive each.
  const long me = static_cast<long>(::getpid());
  for (const fsx::Dir* folder : {&archives, &delivery})
    remove_temps_in(*folder, [&](std::string_view, long pid) { return pid != me && cmd::process_gone(pid); });
  // The profile's archive folder: staged archives of ended runs (a publish's
  // or a deletion's), archives without a row.
  for (const auto& name : fsx::names_at(archives)) {
    if (!is_file_in(archives, name)) continue;
    if (auto staged = read_staged(name)) {
      if (!ends_with(staged->first, ".vrka") || !staged_is_left(archives.path() / name, staged->second)) continue;
      const std::string version = staged->first.substr(0, staged->first.size() - 5);
      if (read_version(version) == version && has_row(version) &&
          fsx::kind_at(archives, staged->first) == fsx::Kind::none) {
        try {
          fsx::rename_at(archives, name, archives, staged->first, false);
          log::warn(kTag, fmt::format("版本 {} 已记录但归档没放到位（上次发布或删除被中断）：已补上", version));
          continue;
        } catch (const Error&) {
        }
      }
      unlink_in(archives, name);
      continue;
    }
    if (!ends_with(name, ".vrka") || name.front() == '.') continue;
    const std::string version = name.substr(0, name.size() - 5);
    if (read_version(version) != version || has_row(version)) continue;
    log::warn(kTag, fmt::format("归档 {} 没有版本记录（工程库是恢复的或较旧的，或文件是手动拷进来的）：保留不动，"
                                "版本号 {} 不会再发给新的发布",
                                logged(archives.path() / name), version));
  }
  // Staged delivery copies of ended runs (and the one earlier builds used).
  const std::string copy_name = "artifact_" + profile + ".vrka";
  for (const auto& name : fsx::names_at(delivery)) {
    if (!is_file_in(delivery, name)) continue;
    if (name == "." + copy_name + ".publishing") {
      unlink_in(delivery, name);
    } else if (auto staged = read_staged(name);
               staged && staged->first == copy_name && staged_is_left(delivery.path() / name, staged->second)) {
      unlink_in(delivery, name);
    }
  }
  // Rows whose archive is another file than the one they recorded (a
  // database copied in from another project): named; play and export
  // refuse them.
  std::vector<store::PublishVersion> rows;
  try {
    rows = store::list_publish_versions(pool, profile, std::numeric_limits<std::uint32_t>::max());
  } catch (const Error&) {
    return;
  }
  for (const auto& row : rows) {
    if (!names_a_file(row.version)) continue;
    fsx::Fd file{open_file_in(archives, row.version + ".vrka")};
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0) continue;
    const fs::path at = archives.path() / (row.version + ".vrka");
    if (auto why = unusable_archive(row, static_cast<std::uint64_t>(st.st_size), at)) log::warn(kTag, *why);
  }
  // The delivery copy holds the newest version, compared in blocks.
  const auto latest = store::latest_publish_version(pool, profile);
  if (!latest || !names_a_file(latest->version)) return;
  const fs::path source_at = archives.path() / (latest->version + ".vrka");
  const fs::path copy_at = delivery.path() / copy_name;
  fsx::Fd source{open_file_in(archives, latest->version + ".vrka")};
  if (source.get() < 0) return;
  fsx::Fd copy{open_file_in(delivery, copy_name)};
  if (copy.get() >= 0 && same_bytes(source.get(), copy.get())) {
    // A row of an earlier build keeps no digest: the two copies agreeing,
    // the archive's digest is recorded, so that a later change of it is
    // found; but only when the copy was not written from the archive here.
    if (!latest->sha256) {
      if (auto why = copied_not_vouched(pool, *latest, source.get(), source_at, copy_at))
        log::warn(kTag, *why + "：没有记下归档的摘要");
      else
        record_digest(pool, *latest, source.get(), source_at);
    }
    return;
  }
  // An archive that is not the file its row recorded, by its size (named
  // above) or by the digest its row keeps, is copied nowhere: the delivery
  // copy stays, and may well be the one intact copy of the version.
  {
    struct stat from {};
    std::optional<std::string> why;
    if (::fstat(source.get(), &from) == 0) {
      why = unusable_archive(*latest, static_cast<std::uint64_t>(from.st_size), source_at);
      if (!why) {
        why = digest_mismatch(*latest, source.get(), source_at);
        if (why) log::warn(kTag, *why);
      }
    }
    if (why) {
      // The copy is the version's when it is the file the row recorded: by
      // the row's digest, or, without one, by its size.
      bool matches = false;
      if (copy.get() >= 0) {
        struct stat st {};
        if (latest->sha256) {
          matches = sha256_of(copy.get()) == latest->sha256;
        } else {
          matches = latest->bytes > 0 && ::fstat(copy.get(), &st) == 0 &&
                    static_cast<std::int64_t>(st.st_size) == latest->bytes;
        }
      }
      if (matches)
        log::warn(kTag, fmt::format("交付副本 {} 和最新版 {} 的记录相符（{} 字节）：保留不动，没有换成对不上记录的归档",
                                    logged(copy_at), latest->version, latest->bytes));
      else
        log::warn(kTag, fmt::format("最新版 {} 的归档不能用：交付副本 {} 没有换成它，保持原样", latest->version,
                                    logged(copy_at)));
      return;
    }
  }
  // What the copy is: an archive newer than every row means the database is
  // older than the archives (restored, or copied from before the last
  // publishes), and the copy stays; an older archive is what an interrupted
  // publish or deletion leaves.
  std::optional<std::string> held;
  if (copy.get() >= 0) {
    const auto archived = archived_versions(archives);
    for (const auto& v : archived) {
      if (v == latest->version) continue;
      fsx::Fd other{open_file_in(archives, v + ".vrka")};
      if (other.get() >= 0 && same_bytes(other.get(), copy.get())) {
        held = v;
        break;
      }
    }
    if (held && std::all_of(rows.begin(), rows.end(), [&](const store::PublishVersion& r) {
          return version_order(r.version) < version_order(*held);
        })) {
      log::warn(kTag, fmt::format("交付副本是归档 {}，比工程库记录的每个版本都新（记录里最新的是 {}）：工程库是恢复的或"
                                  "较旧的，交付副本保留不动；归档也都保留着",
                                  *held, latest->version));
      return;
    }
  }
  // A row of an earlier build keeps no digest: its archive, of the recorded
  // size, may still be damaged in place. It becomes the copy only when it
  // reads as a whole artifact, and it replaces a copy that is no other
  // archive (which nothing else holds) only when that copy does not.
  if (!latest->sha256) {
    if (auto broken = not_an_artifact(source.get(), read_bound(*latest))) {
      log::warn(kTag, fmt::format("最新版 {} 的归档 {} 读不出完整的产物（{}），它的记录里也没有可以核对的摘要（较早的版本"
                                  "发布的）：交付副本 {} {}",
                                  latest->version, logged(source_at), *broken, logged(copy_at),
                                  copy.get() < 0 ? standing(delivery, copy_name) + "，也没有用它补上"
                                                 : std::string("没有换成它，保持原样")));
      return;
    }
    if (copy.get() >= 0 && !held && !not_an_artifact(copy.get(), kMaxUnrecordedArchiveBytes)) {
      log::warn(kTag, fmt::format("交付副本 {} 和最新版 {} 的归档不同，也不是别的哪个归档，两个都读得出完整的产物；"
                                  "最新版的记录里没有可以核对的摘要（较早的版本发布的），分不出哪个是发布时的：交付副本"
                                  "保留不动",
                                  logged(copy_at), latest->version));
      return;
    }
  }
  refuse_in_the_way(delivery, copy_name, "交付副本");
  if (!latest->sha256 && !note_copied(pool, *latest, source.get())) return;
  const std::string stood = copy.get() < 0 ? standing(delivery, copy_name) : std::string();
  copy_in_blocks(source.get(), delivery, copy_name);
  if (copy.get() < 0)
    log::warn(kTag, fmt::format("交付副本 {} {}：已用最新版 {} 的归档补上", logged(copy_at), stood, latest->version));
  else if (held)
    log::warn(kTag, fmt::format("交付副本是旧版 {} 的归档，不是最新版 {}（上次发布或删除没做完）：已换成 {} 的归档",
                                *held, latest->version, latest->version));
  else
    log::warn(kTag, fmt::format("交付副本和最新版 {} 的归档不同，也不是别的哪个归档（被改过，或上次发布没写完）："
                                "已换成 {} 的归档",
                                latest->version, latest->version));
}

// Runs `repair` (repair_in, with the opening of its folders or without);
// what it cannot do is logged and left for the next time, never thrown.
void repair_logged(const std::function<void()>& repair) {
  try {
    repair();
  } catch (const std::exception& e) {
    log::warn(kTag, fmt::format("整理上次中断的发布失败：{}", error_text(e)));
  }
}

}  // namespace detail

std::optional<std::string> unvouched_archive(store::Pool& pool, const fs::path& project_dir,
                                             const store::PublishVersion& row) {
  if (row.sha256 || !plain_profile_id(row.profile_id) || !names_a_file(row.version)) return std::nullopt;
  const auto latest = store::latest_publish_version(pool, row.profile_id);
  if (!latest || latest->id != row.id || latest->sha256) return std::nullopt;
  const auto folders = open_folders(project_dir, row.profile_id, false);
  if (!folders || !folders->archives) return std::nullopt;
  const std::string name = row.version + ".vrka", copy_name = "artifact_" + row.profile_id + ".vrka";
  fsx::Fd archive{open_file_in(*folders->archives, name)};
  fsx::Fd copy{open_file_in(*folders->delivery, copy_name)};
  if (archive.get() < 0 || copy.get() < 0) return std::nullopt;
  const fs::path archive_at = folders->archives->path() / name, copy_at = folders->delivery->path() / copy_name;
  // The same bytes vouch for the archive unless the copy was written from
  // it here.
  const auto why = same_bytes(archive.get(), copy.get())
                       ? copied_not_vouched(pool, row, archive.get(), archive_at, copy_at)
                       : fmt::format("版本 {} 的归档 {} 和交付副本 {} 不一样，它的记录里也没有可以核对的摘要（较早的版本发布的）："
                                     "分不出哪个是发布时的",
                                     row.version, logged(archive_at), logged(copy_at));
  // An archive that does not read as a whole artifact is named as damaged
  // where it is read.
  if (!why || not_an_artifact(archive.get(), read_bound(row))) return std::nullopt;
  return why;
}

void repair_published(store::Pool& pool, const fs::path& project_dir, std::string_view profile_id,
                      std::string_view action) {
  if (!plain_profile_id(profile_id)) return;
  repair_logged([&] {
    const auto folders = open_folders(project_dir, profile_id, false);
    if (!folders || !folders->archives) return;
    // In its turn: a publish or deletion running meanwhile is not repaired
    // half way, nor is its delivery copy written over.
    const fsx::ProjectLock turn = versions_turn(project_dir, action);
    repair_in(pool, *folders->delivery, *folders->archives, std::string(profile_id));
  });
}

}  // namespace tavik::publish_cmd
