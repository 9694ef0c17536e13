/*
 * Runs the media import against a real database and real files in a temporary folder, then
 * compares the rows, stored files and error texts it leaves. MediaTmp supplies the folder, the
 * pool and the source files, while tone makes genuine audio through libsndfile. Failures are
 * compared as message text caught by error_of, so a change of wording in the engine breaks these
 * tests. Reference resolution needs no database and works on lists built with res.
 */
#include "engine/engine/project/resource.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "engine/engine/store/store.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using namespace tavik;

namespace {

// Owns one test's folder, database and media path. The media folder is only named here, not
// created, so tests can see whether an import made it.
class MediaTmp {
public:
  MediaTmp() {
    static std::atomic<int> n{0};
    // The process id separates test processes running at once, and the counter separates fixtures
    // within one process.
    root = fs::temp_directory_path() / ("tavik-media-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // A process id can come round again, so leftovers of an earlier run are cleared first.
    fs::remove_all(root);
    fs::create_directories(root / "src");
    pool = store::open(root / "data.sqlite");
    media = root / "素材";
  }
  ~MediaTmp() {
    // The pool goes before its database file is deleted with the folder.
    pool.reset();
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Writes a source file and returns its path; using a name again replaces the earlier content.
  fs::path src(const std::string& name, const std::string& bytes) {
    fsx::atomic_write(root / "src" / name, bytes);
    return root / "src" / name;
  }
  fs::path root, media;
  store::PoolPtr pool;
};

// Returns the message of a thrown Error. Other exception types pass through and fail the test, and
// a call that does not throw gives a text that no expected message equals.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// A mono sine tone of `frames` frames at `rate` Hz in the given format.
std::string tone(int format, int rate, sf_count_t frames, const fs::path& at) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = format;
  SNDFILE* f = sf_open(at.c_str(), SFM_WRITE, &info);
  // With no handle to ask, sf_strerror takes null and reports why the open failed.
  if (!f) throw std::runtime_error(sf_strerror(nullptr));
  std::vector<float> s(static_cast<std::size_t>(frames));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  sf_writef_float(f, s.data(), frames);
  sf_close(f);
  // Read only after sf_close, which finishes the header and flushes the data.
  return fsx::read_file(at);
}

store::Resource res(std::string id, std::string name, std::string kind) {
  store::Resource r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.kind = std::move(kind);
  return r;
}

}  // namespace

// Content decides identity, not name or extension: later imports of the same bytes return the
// first row unchanged.
TEST(Resource, SameBytesTwiceMakeOneRow) {
  MediaTmp t;
  const std::string bytes = "not really audio, but bytes";
  // The bytes do not decode, yet the import succeeds: import_file takes the kind from the
  // extension and leaves the decoding check to check_importable.
  auto first = resource::import_file(*t.pool, t.media, t.src("Loop.MP3", bytes));
  EXPECT_FALSE(first.reused);
  const auto& r = first.resource;
  EXPECT_TRUE(std::regex_match(r.id, std::regex("res_[0-9a-f]{12}"))) << r.id;
  EXPECT_EQ(r.hash, hash::sha256_hex(bytes));
  EXPECT_EQ(r.name, "Loop");
  EXPECT_EQ(r.kind, "audio");
  EXPECT_EQ(r.mime, "audio/mpeg");
  EXPECT_EQ(r.ext, "mp3");
  EXPECT_EQ(r.size, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(r.duration_ms, std::nullopt);  // no audio in it
  EXPECT_FALSE(r.created_at.empty());
  const fs::path stored = t.media / (r.hash + ".mp3");
  EXPECT_EQ(fsx::read_file(stored), bytes);

  // The .png name sends these bytes down the streamed path, where the hash is known only after
  // copying; the row found then still says mp3 and audio.
  auto second = resource::import_file(*t.pool, t.media, t.src("other name.png", bytes));
  EXPECT_TRUE(second.reused);
  EXPECT_EQ(second.resource, r);
  EXPECT_EQ(store::list_resources(*t.pool).size(), 1u);

  // The stored file is put back, under the first row's extension.
  fs::remove(stored);
  // The .wav name takes the path that reads the sound whole, which also looks the content up by
  // hash and writes the missing file back.
  EXPECT_TRUE(resource::import_file(*t.pool, t.media, t.src("again.wav", bytes)).reused);
  EXPECT_EQ(fsx::read_file(stored), bytes);
  EXPECT_FALSE(fs::exists(t.media / (r.hash + ".wav")));

  EXPECT_EQ(resource::resource_path(*t.pool, t.media, r.id), stored);
  EXPECT_EQ(resource::read_resource(*t.pool, t.media, r.id, bytes.size()), bytes);
}

TEST(Resource, ImportFailures) {
  MediaTmp t;
  const fs::path empty = t.src("empty.wav", "");
  EXPECT_EQ(error_of([&] { resource::import_file(*t.pool, t.media, empty); }), "文件是空的");
  // The size is checked before the media folder is opened, so a refused empty file does not even
  // create the folder.
  EXPECT_FALSE(fs::exists(t.media));
  EXPECT_TRUE(store::list_resources(*t.pool).empty());

  const fs::path missing = t.root / "src" / "nope.mp3";
  EXPECT_EQ(error_of([&] { resource::import_file(*t.pool, t.media, missing); }), "文件不存在：" + missing.string());
  // A folder is named as one.
  EXPECT_EQ(error_of([&] { resource::import_file(*t.pool, t.media, t.root / "src"); }),
            "这是文件夹，不是文件：" + (t.root / "src").string());

  // The media folder path is taken by a file.
  fsx::atomic_write(t.root / "blocked", "x");
  // The folder is opened outside the block that rewords write errors, so its own prefix reaches
  // the caller. Only that prefix is compared, as the rest comes from the file layer.
  auto err = error_of([&] { resource::import_file(*t.pool, t.root / "blocked", t.src("a.png", "png")); });
  EXPECT_EQ(err.rfind("创建素材目录失败：", 0), 0u) << err;
}

// The last dot splits the name unless it comes first, and the extension is lowered while the stem
// keeps its case. A trailing dot gives an empty extension, which is recorded as such but stored as
// .bin.
TEST(Resource, NamesAndExtensions) {
  struct Case {
    const char* file;
    const char* name;
    std::optional<std::string> ext;
    const char* kind;
    const char* mime;
    const char* stored_suffix;
  };
  const Case cases[] = {
      {"noext", "noext", std::nullopt, "file", "application/octet-stream", ".bin"},
      {".mp3", ".mp3", std::nullopt, "file", "application/octet-stream", ".bin"},
      {"a.b.WAV", "a.b", "wav", "audio", "audio/wav", ".wav"},
      {"trail.", "trail", "", "file", "application/octet-stream", ".bin"},
      {"字体.OTF", "字体", "otf", "font", "font/otf", ".otf"},
      {"clip.Mp4", "clip", "mp4", "video", "video/mp4", ".mp4"},
      {"pic.jpeg", "pic", "jpeg", "image", "image/jpeg", ".jpeg"},
      {"data.json", "data", "json", "file", "application/octet-stream", ".json"},
  };
  MediaTmp t;
  int i = 0;
  for (const auto& c : cases) {
    // The counter makes each content different; equal bytes would return the first case's row and
    // its name.
    auto got = resource::import_file(*t.pool, t.media, t.src(c.file, "content " + std::to_string(i++)));
    const auto& r = got.resource;
    EXPECT_EQ(r.name, c.name) << c.file;
    EXPECT_EQ(r.ext, c.ext) << c.file;
    EXPECT_EQ(r.kind, c.kind) << c.file;
    EXPECT_EQ(r.mime, c.mime) << c.file;
    EXPECT_TRUE(fs::is_regular_file(t.media / (r.hash + c.stored_suffix))) << c.file;
  }
  EXPECT_EQ(resource::mime_for_ext("SVG").mime, "image/svg+xml");
  EXPECT_EQ(resource::mime_for_ext("").kind, "file");
  EXPECT_EQ(resource::stored_file_name("h", std::string(" \t")), "h.bin");
  EXPECT_EQ(resource::stored_file_name("h", std::string("ogg")), "h.ogg");
}

TEST(Resource, AudioLengths) {
  MediaTmp t;
  struct Case {
    const char* file;
    int format;
  };
  const Case cases[] = {
      {"tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
  };
  for (const auto& c : cases) {
    const fs::path p = t.root / "src" / c.file;
    // 4000 frames at 8000 Hz last half a second, hence the 500 ms expected from each format.
    tone(c.format, 8000, 4000, p);
    auto r = resource::import_file(*t.pool, t.media, p).resource;
    EXPECT_EQ(r.kind, "audio") << c.file;
    EXPECT_EQ(r.duration_ms, 500u) << c.file;
  }
  // Without a readable file the bytes are decoded.
  const std::string wav = tone(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 66150, t.root / "src" / "long.wav");
  // The path does not exist, so the length can only come from the bytes: 66150 frames at 44100 Hz
  // are 1500 ms.
  EXPECT_EQ(resource::audio_duration_ms(t.root / "gone.wav", wav), 1500u);
  // A header that states no frames decodes to none.
  const std::string silent = tone(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 0, t.root / "src" / "silent.wav");
  // Both stages find zero frames, and that is reported as no length instead of 0 ms.
  EXPECT_EQ(resource::audio_duration_ms(t.root / "src" / "silent.wav", silent), std::nullopt);
  EXPECT_EQ(resource::audio_duration_ms(t.root / "gone.wav", "RIFF garbage"), std::nullopt);
}

TEST(Resource, ReadBackFailures) {
  MediaTmp t;
  EXPECT_EQ(error_of([&] { resource::resource_path(*t.pool, t.media, "res_000000000000"); }),
            "素材不存在：res_000000000000");
  auto r = resource::import_file(*t.pool, t.media, t.src("x.png", "png bytes")).resource;
  const fs::path stored = resource::resource_path(*t.pool, t.media, r.id);
  // Only the file goes; the row stays, so the error must be the read failure and not the unknown
  // id.
  fs::remove(stored);
  auto err = error_of([&] { resource::read_resource(*t.pool, t.media, r.id, 1u << 20); });
  EXPECT_EQ(err.rfind("读素材失败（" + stored.string() + "）：", 0), 0u) << err;

  // A row whose extension would lead out of the media folder is refused.
  r.ext = "png/../../../etc/passwd";
  // The id is unchanged, so the lookup below meets the altered extension. The hash is still valid,
  // which leaves the slashes in the file name as the reason for refusal.
  store::upsert_resource(*t.pool, r);
  EXPECT_EQ(error_of([&] { resource::resource_path(*t.pool, t.media, r.id); }),
            "素材文件名无效：" + r.hash + ".png/../../../etc/passwd");
}

// The lookup order is id, then a name carried by exactly one resource, then an error that lists
// what could have been meant.
TEST(Resource, ResolveAudioRef) {
  const std::vector<store::Resource> lib = {
      res("res_000000000001", "b", "audio"), res("res_000000000002", "a", "audio"),
      res("res_000000000003", "a", "audio"), res("res_000000000004", "logo", "image"),
      res("res_000000000005", "c", "video"),
  };
  // Surrounding blanks are trimmed, and an image is returned as readily as a sound: the kind is
  // not checked on a match.
  EXPECT_EQ(resource::resolve_audio_ref(lib, "  res_000000000004\t").id, "res_000000000004");
  EXPECT_EQ(resource::resolve_audio_ref(lib, "logo").id, "res_000000000004");
  EXPECT_EQ(resource::resolve_audio_ref(lib, "b").id, "res_000000000001");

  struct Case {
    std::vector<store::Resource> list;
    const char* ref;
    const char* message;
  };
  // The third case shows the suggestions sorted and without repeats: b, a, a becomes a、b, with the
  // image and video left out.
  const Case cases[] = {
      {lib, " \t", "素材引用是空的"},
      {lib, "a", "素材名「a」有 2 个同名（res_000000000002、res_000000000003）；请改写 id（同名素材谁都不该被猜中）"},
      {lib, " zz ", "素材库里找不到「zz」；可用音频：a、b"},
      {{res("res_000000000004", "logo", "image")}, "zz",
       "素材库里找不到「zz」（库里还没有任何音频，先 `qvx asset import` 或写 `file` 导入）"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { resource::resolve_audio_ref(c.list, c.ref); }), c.message) << c.ref;
}

TEST(Resource, IdsAndStandardSounds) {
  EXPECT_TRUE(resource::is_std_resource("res_std_tile_correct"));
  EXPECT_TRUE(resource::is_std_resource("res_std_"));
  // The closing underscore belongs to the prefix, so this id is one character short.
  EXPECT_FALSE(resource::is_std_resource("res_std"));
  EXPECT_FALSE(resource::is_std_resource("res_0123456789ab"));
  const auto a = resource::new_resource_id(), b = resource::new_resource_id();
  // Four characters of "res_" plus 12 digits, zero-padded so that small numbers keep the length.
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(resource::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
