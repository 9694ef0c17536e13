// Deleting a version: its archive, its row, and the delivery copy rolled
// back to the newest remaining version.
#include "engine/app/publish_cmd/internal.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "engine/app/cmd/stop.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace tavik::publish_cmd {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- Deleting ----

namespace {

// Refuses, before anything changes, a roll-back of the delivery copy to the
// archive open as `source` that the disk has no room for: the new copy is
// written beside the one it replaces, which stays until the row is gone.
void check_room(const fsx::Dir& delivery, int source, std::string_view version, std::string_view latest) {
  struct statvfs disk {};
  struct stat from {};
  if (::fstatvfs(delivery.fd(), &disk) != 0 || ::fstat(source, &from) != 0) return;
  // What this process may still write (root may use the reserved blocks).
  const std::uint64_t blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
  const std::uint64_t room = blocks * static_cast<std::uint64_t>(disk.f_frsize);
  const auto need = static_cast<std::uint64_t>(from.st_size);
  if (room >= need) return;
  throw Error(fmt::format("删除版本 {} 没有执行：「{}」所在的磁盘空间不足——交付副本要换成版本 {} 的归档（{} KB），"
                          "磁盘上只剩 {} KB：什么也没有改动；先删除较旧的版本，或在这块磁盘上腾出空间再试",
                          log_text(version), text_of(delivery.path()), log_text(latest), (need + 1023) / 1024,
                          room / 1024));
}

// The deletion's own row could not be deleted: nothing has changed. A full
// disk is named by the database file's place, a database another program
// keeps busy by the holder of the project's edit lock when there is one;
// any other failure is the database's own text.
Error row_refusal(store::Pool& pool, const fs::path& project_dir, std::string_view version, const Error& e) {
  if (e.kind() == ErrorKind::disk_full)
    return Error(fmt::format("删除版本 {} 没有执行：工程库「{}」所在的磁盘满了，删除记录写不进去：什么也没有改动"
                             "（版本、它的归档和交付副本都还在）；在这块磁盘上腾出空间再试",
                             log_text(version), text_of(project_dir / "data.sqlite")));
  if (e.kind() == ErrorKind::database_busy) {
    std::string holder;
    try {
      if (const auto live = store::live_lock_owner(store::lock_state(pool))) holder = "（" + *live + "）";
    } catch (const Error&) {
    }
    return Error(ErrorKind::database_busy,
                 fmt::format("删除版本 {} 没有执行：工程库正被另一个程序写着{}，一直没等到它写完：什么也没有改动；"
                             "等它结束后再试",
                             log_text(version), holder));
  }
  return e;
}

// What stands at the name `name` of the newest remaining version's archive
// when it cannot be opened as one (`open_error`: why the open failed):
// "不存在", "是一个链接…", ….
std::string what_stands(const fsx::Dir* archives, const std::string& name, int open_error) {
  if (!archives) return "不存在";
  switch (fsx::kind_at(*archives, name)) {
    case fsx::Kind::none: return "不存在";
    case fsx::Kind::link: return "是一个链接（归档从不跟着链接读）";
    case fsx::Kind::folder: return "是一个文件夹";
    case fsx::Kind::file: return fmt::format("打不开（{}）", error_words(open_error));
    default: return "不是普通文件";
  }
}

}  // namespace

DeleteResult delete_version(store::Pool& pool, const fs::path& project_dir, const std::string& id) {
  // The deletion has its turn before it reads anything: a publish of the
  // project that is running finishes first, and the rows read below are
  // the ones it left.
  const fsx::ProjectLock turn = versions_turn(project_dir, "删除");
  const auto row = store::get_publish_version_by_id(pool, id);
  if (!row) throw Error(fmt::format("版本记录不存在: {}", id));

  // The archive is the file this system writes for the row's profile and
  // version, at its name in the profile's folder opened by descriptor; a
  // row naming anything else touches no file.
  const std::string archive_name = row->version + ".vrka";
  const bool plain = plain_profile_id(row->profile_id) && names_a_file(row->version);
  std::optional<Folders> folders;
  if (plain) {
    folders = open_folders(project_dir, row->profile_id, false);
    // Interrupted publishes are put right first, so the versions a listing
    // shows are the ones deleted from.
    if (folders && folders->archives)
      repair_logged([&] { repair_in(pool, *folders->delivery, *folders->archives, row->profile_id); });
  } else {
    log::warn(kTag, fmt::format("版本 {} 的归档路径不在「{}」里，文件未动", log_text(row->version),
                                std::string(project::kDeliveryDir)));
  }
  const fs::path archive = folders && folders->archives ? folders->archives->path() / archive_name
                                                       : delivery_dir(project_dir) / row->profile_id / archive_name;
  // The newest version left once this one is gone, and whether this one is
  // the newest: only then does the delivery copy change (it holds the
  // newest version).
  std::optional<store::PublishVersion> latest;
  bool newest = false;
  {
    auto top = store::list_publish_versions(pool, row->profile_id, 2);
    newest = !top.empty() && top.front().id == id;
    for (auto& v : top) {
      if (v.id == id) continue;
      latest = std::move(v);
      break;
    }
  }
  const fsx::Dir* archives = folders && folders->archives ? folders->archives.get() : nullptr;
  const std::string copy_name = "artifact_" + row->profile_id + ".vrka";
  // The archive the delivery copy becomes: the file its row recorded, and
  // with room for it, checked before anything changes.
  fsx::Fd source{-1};
  if (newest && folders && latest) {
    // Without that archive the delivery copy would stay the version this
    // deletion removes: the deletion is refused, naming what stands at the
    // archive's name.
    const std::string latest_name = latest->version + ".vrka";
    const bool named = archives && names_a_file(latest->version);
    int open_error = ENOENT;
    if (named) {
      source.reset(open_file_in(*archives, latest_name));
      open_error = errno;
    }
    if (source.get() < 0)
      throw Error(fmt::format("删除版本 {} 没有执行：删掉它后最新版是 {}，而它的归档「{}」{}——交付副本换不成它，会一直是要删掉的"
                              "版本 {}：什么也没有改动；先把版本 {} 的归档放回原处，或先删除版本 {}",
                              log_text(row->version), log_text(latest->version),
                              log_text(text_of(named ? archives->path() / latest_name
                                                     : delivery_dir(project_dir) / row->profile_id / latest_name)),
                              what_stands(named ? archives : nullptr, latest_name, open_error),
                              log_text(row->version), log_text(latest->version), log_text(latest->version)));
    refuse_in_the_way(*folders->delivery, copy_name, "交付副本");
    // Checked as the repair checks it: by its size and the digest its row
    // keeps, or, for a row of an earlier build, by reading it whole.
    if (auto why = archive_refusal(*latest, source.get(), archives->path() / latest_name))
      throw Error(fmt::format("删除版本 {} 没有执行：删掉它后最新版是 {}，而{}——交付副本不会换成对不上记录的归档："
                              "什么也没有改动",
                              log_text(row->version), log_text(latest->version), *why));
    check_room(*folders->delivery, source.get(), row->version, latest->version);
  }

  // An interrupt stops the deletion at its next check, with the version
  // whole; once the row is being deleted it waits for that, and the
  // deletion answers that it is done.
  cmd::StopGate gate(fmt::format("删除被中断：收到停止信号，版本 {} 没有删除；已发布的产物没有改动", log_text(row->version)),
                     nullptr);
  gate.check();

  // Step 1: the archive is moved aside to a staged name of this run, which
  // the repair of a later run puts back while the row exists and removes
  // once it is gone: a deletion stopped at any step leaves the version
  // whole or gone.
  const long me = static_cast<long>(::getpid());
  const std::string hidden = staged_name(archive_name, me);
  std::optional<LiveStaged> live;
  bool moved = false;
  if (archives) {
    const fsx::Kind k = fsx::kind_at(*archives, archive_name);
    if (k == fsx::Kind::folder)
      throw Error(fmt::format("删除归档产物失败: 「{}」是一个文件夹，不是归档产物：没有删除", text_of(archive)));
    if (k != fsx::Kind::none) {
      live.emplace(archives->path() / hidden);
      if (::renameat(archives->fd(), archive_name.c_str(), archives->fd(), hidden.c_str()) == 0)
        moved = true;
      else if (errno != ENOENT)
        throw Error(fmt::format("删除归档产物失败: {}", error_words(errno)));
    }
  }
  reach("delete-hidden");

  // Step 2: deleting the newest version, the newest remaining archive is
  // written beside the delivery copy, which stays as it is until the row is
  // gone. Step 3: the row goes (the deletion has happened only when this
  // run's own statement removed it), and then the new copy takes the old
  // one's place, or the copy goes when no version remains. Every failure
  // before the row is gone leaves everything as it was: nothing written
  // over, nothing that needs room to be put back.
  const bool roll_back = newest && folders.has_value();
  const std::string staged_copy = staged_name(copy_name, me);
  std::optional<LiveStaged> live_copy;
  bool staged = false, row_gone = false;
  // The digest of the new delivery copy when the archive it is written from
  // keeps none in its row: noted with the row's deletion, so that the copy
  // is never taken for a witness of that archive.
  std::optional<std::string> copied;
  try {
    gate.check();
    if (roll_back && latest && source.get() >= 0) {
      const fsx::Dir& delivery = *folders->delivery;
      live_copy.emplace(delivery.path() / staged_copy);
      try {
        copy_in_blocks(source.get(), delivery, staged_copy, [&gate] { gate.check(); });
        staged = true;
        if (!latest->sha256) {
          fsx::Fd written{open_file_in(delivery, staged_copy)};
          if (written.get() >= 0) copied = sha256_of(written.get());
          if (!copied) throw Error(fmt::format("读不出刚写的「{}」：{}", text_of(delivery.path() / staged_copy),
                                               error_words(errno)));
        }
      } catch (const Error& e) {
        gate.check();  // stopped within the copy: the deletion's own answer
        throw Error(fmt::format("删除版本 {} 失败：交付副本换不成版本 {} 的归档（「{}」所在的磁盘：{}）："
                                "这个版本没有删除，仍是最新版",
                                log_text(row->version), log_text(latest->version), text_of(delivery.path()),
                                e.message()));
      }
    }
    reach("delete-copied");
    gate.commit([&] {
      bool deleted = false;
      try {
        store::transaction(pool, [&] {
          deleted = store::delete_publish_version(pool, id);
          if (deleted && copied) store::set_meta(pool, copied_from_archive_key(row->profile_id), *copied);
        });
      } catch (const Error& e) {
        throw row_refusal(pool, project_dir, row->version, e);
      }
      if (!deleted) {
        row_gone = true;
        throw Error(fmt::format("版本记录不存在: {}", id));
      }
      if (!roll_back) return;
      // The row is gone: from here on nothing fails the deletion.
      const fsx::Dir& delivery = *folders->delivery;
      if (staged) {
        if (::renameat(delivery.fd(), staged_copy.c_str(), delivery.fd(), copy_name.c_str()) == 0) {
          staged = false;
          return;
        }
        const int e = errno;
        // Written again in place through the writer; what still fails is
        // left to the repair of the next listing, play or publish.
        try {
          copy_in_blocks(source.get(), delivery, copy_name);
        } catch (const Error& again) {
          log::warn(kTag, fmt::format("交付副本没能换成版本 {} 的归档（{}；{}）：下次列版本、播放或发布时补上",
                                      log_text(latest->version), error_words(e), again.message()));
        }
      } else if (!latest) {
        unlink_in(delivery, copy_name);
      }
    });
  } catch (...) {
    if (staged) unlink_in(*folders->delivery, staged_copy);
    if (row_gone) {
      // Another deletion removed the row meanwhile: the version is gone,
      // and so is the archive this run moved aside.
      if (moved) unlink_in(*archives, hidden);
    } else if (moved) {
      // The version stays whole: its archive back at its name.
      ::renameat(archives->fd(), hidden.c_str(), archives->fd(), archive_name.c_str());
    }
    throw;
  }
  if (staged) unlink_in(*folders->delivery, staged_copy);
  reach("delete-recorded");
  // Step 4: the archive moved aside goes.
  if (moved) unlink_in(*archives, hidden);

  log::info(kTag, fmt::format("已删除版本 {}（含文件 {}）→ 当前最新 {}", log_text(row->version),
                              plain ? logged(archive) : log_text(row->artifact_path),
                              latest ? log_text(latest->version) : std::string("(无)")));
  DeleteResult r;
  r.deleted = row->version;
  if (latest) r.latest = latest->version;
  return r;
}

json delete_result_json(const DeleteResult& r) {
  return json{{"deleted", r.deleted}, {"latest", r.latest ? json(*r.latest) : json(nullptr)}};
}

}  // namespace tavik::publish_cmd
