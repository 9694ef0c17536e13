// The standard step sounds: files by content hash, rows inserted once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "engine/engine/project/std_sound.hpp"
#include "engine/engine/project/std_sfx.hpp"
#include "engine/engine/store/store.hpp"
#include "engine/engine/store/test_util.hpp"

namespace tavik::std_sfx {
namespace {

using store::testing::exec;
using store::testing::TempDir;

TEST(StdSfx, ClipsAreTaggedMp3) {
  ASSERT_EQ(std_sounds().size(), 2u);
  for (auto& s : std_sounds()) {
    // Stops the test here on a short clip; otherwise size() - 128 below could wrap around.
    ASSERT_GT(s.bytes.size(), 1000u);
    EXPECT_EQ(s.bytes.substr(0, 4), std::string_view("ID3\x03", 4)) << s.id;
    // An ID3v1 tag fills the last 128 bytes of a file and begins with "TAG".
    EXPECT_EQ(s.bytes.substr(s.bytes.size() - 128, 3), "TAG") << s.id;
  }
  EXPECT_EQ(std_sounds()[0].id, "res_std_tile_correct");
  EXPECT_EQ(std_sounds()[0].name, "踩蓝色");
  EXPECT_EQ(std_sounds()[0].duration_ms, 960u);
  EXPECT_EQ(std_sounds()[1].id, "res_std_tile_wrong");
  EXPECT_EQ(std_sounds()[1].name, "踩错");
  EXPECT_EQ(std_sounds()[1].duration_ms, 1560u);
}

// Calls three times on one project: the first inserts two rows, the second none, and the third,
// after the folder is deleted, again none but with both files written back.
TEST(StdSfx, InsertsOnceAndPutsMissingFilesBack) {
  TempDir d;
  auto pool = store::open(d / "data.sqlite");
  auto media = d / "素材";
  EXPECT_EQ(ensure_std_sfx(*pool, media), 2u);
  auto rows = store::list_resources(*pool);
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto& s = std_sounds()[i];
    auto r = store::get_resource(*pool, std::string(s.id));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, "audio");
    EXPECT_EQ(r->mime, "audio/mpeg");
    EXPECT_EQ(r->ext, "mp3");
    EXPECT_EQ(r->name, s.name);
    EXPECT_EQ(r->duration_ms, s.duration_ms);
    EXPECT_EQ(r->size, static_cast<std::int64_t>(s.bytes.size()));
    EXPECT_EQ(r->hash, hash::sha256_hex(s.bytes));
    EXPECT_EQ(fsx::read_file(media / (r->hash + ".mp3")), s.bytes);
  }
  EXPECT_EQ(ensure_std_sfx(*pool, media), 0u);
  std::filesystem::remove_all(media);
  // Zero rows here does not mean nothing was done: the file is checked before an existing row ends
  // the work on that sound.
  EXPECT_EQ(ensure_std_sfx(*pool, media), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(media), {}), 2);
  EXPECT_EQ(store::list_resources(*pool), rows);
}

// Each sound meets a different obstacle. The first has a row under its id with a foreign hash,
// which stays while the real clip's file is still added; the second has a file under its name with
// other content, which stays while its row is inserted. Hence the result 1.
TEST(StdSfx, RowWithAnotherHashIsLeftAndExistingFilesAreNotRewritten) {
  TempDir d;
  auto pool = store::open(d / "data.sqlite");
  auto media = d / "media";
  store::Resource r;
  r.id = "res_std_tile_correct";
  r.hash = std::string(64, 'b');
  r.kind = "audio";
  r.name = "mine";
  r.size = 1;
  store::upsert_resource(*pool, r);
  std::filesystem::create_directories(media);
  const auto wrong_hash = hash::sha256_hex(std_sounds()[1].bytes);
  fsx::atomic_write(media / (wrong_hash + ".mp3"), "other");
  EXPECT_EQ(ensure_std_sfx(*pool, media), 1u);
  EXPECT_EQ(store::get_resource(*pool, "res_std_tile_correct")->hash, std::string(64, 'b'));
  EXPECT_TRUE(std::filesystem::exists(media / (hash::sha256_hex(std_sounds()[0].bytes) + ".mp3")));
  EXPECT_EQ(fsx::read_file(media / (wrong_hash + ".mp3")), "other");
}

// The first clip's hash already belongs to an imported row, so no second row is made for it. The
// first call inserts just the other sound, and the next call inserts nothing instead of failing.
TEST(StdSfx, SameBytesImportedUnderAnotherIdDoNotFailEveryCall) {
  TempDir d;
  auto pool = store::open(d / "data.sqlite");
  store::Resource r;
  r.id = "res_0123456789ab";
  r.hash = hash::sha256_hex(std_sounds()[0].bytes);
  r.kind = "audio";
  r.name = "imported";
  r.ext = "mp3";
  r.size = 1;
  store::upsert_resource(*pool, r);
  EXPECT_EQ(ensure_std_sfx(*pool, d / "m"), 1u);
  EXPECT_EQ(ensure_std_sfx(*pool, d / "m"), 0u);
  EXPECT_EQ(store::get_resource(*pool, "res_0123456789ab")->name, "imported");
  EXPECT_TRUE(store::get_resource(*pool, "res_std_tile_wrong"));
}

TEST(StdSfx, FolderAndWriteFailures) {
  TempDir d;
  auto pool = store::open(d / "data.sqlite");
  fsx::atomic_write(d / "file", "x");
  // A media folder that is a link (out of the project) or no folder: the
  // answer names it and gives the reason; nothing is written through it.
  std::filesystem::create_directories(d / "outside");
  std::filesystem::create_directory_symlink(d / "outside", d / "素材");
  const struct {
    const char* folder;
    const char* message;
  } refused[] = {
      {"file", "写标准音效失败：创建素材目录失败：路径越界：「file」不是文件夹"},
      {"素材", "写标准音效失败：创建素材目录失败：路径越界：「素材」是链接，工程里的文件夹不经由链接读写"},
  };
  // ADD_FAILURE records a missing exception and carries on, so the second case is still tried.
  for (const auto& row : refused) {
    try {
      ensure_std_sfx(*pool, d / row.folder);
      ADD_FAILURE() << row.folder;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), row.message);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(d / "outside"));
  // Root may write despite the permission bits, so the read-only case would not fail for it and is
  // skipped.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(d / "ro");
    ::chmod((d / "ro").c_str(), 0555);
    try {
      ensure_std_sfx(*pool, d / "ro");
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("写标准音效失败：", 0), 0u) << e.what();
    }
    ::chmod((d / "ro").c_str(), 0755);
  }
  // The file is written before the row, so a failed write leaves no row behind.
  EXPECT_TRUE(store::list_resources(*pool).empty());
}

TEST(CompileStdSound, ExactCapabilities) {
  EXPECT_EQ(project::std_sound_for("ELIMINATE"), "res_std_tile_correct");
  EXPECT_EQ(project::std_sound_for("TRAP"), "res_std_tile_wrong");
  EXPECT_EQ(project::std_sound_for("trap"), std::nullopt);
  EXPECT_EQ(project::std_sound_for("SAFE"), std::nullopt);
  EXPECT_EQ(project::std_sound_for(""), std::nullopt);
}

}  // namespace
}  // namespace tavik::std_sfx
