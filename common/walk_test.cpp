#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/walk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace tavik {
namespace {

namespace fs = std::filesystem;

struct WalkTmp {
  fs::path path;
  WalkTmp() {
    char tmpl[] = "/tmp/tavik-walk-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~WalkTmp() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void put_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every entry's relative path with a letter for its type (and the link's
// target type and bound).
std::map<std::string, std::string> walk_kinds(const fs::path& root, const fsx::WalkOptions& o = {}) {
  std::map<std::string, std::string> out;
  fsx::walk(
      root,
      [&](const fsx::WalkEntry& e) {
        const char* t = e.type == fsx::EntryType::file     ? "f"
                        : e.type == fsx::EntryType::folder ? "d"
                        : e.type == fsx::EntryType::link   ? "l"
                                                           : "s";
        std::string v = t;
        if (e.type == fsx::EntryType::link) v += e.is_readable_file() ? "+" : "-";
        out[e.rel] = v;
        return fsx::WalkStep::next;
      },
      o);
  return out;
}

// A project with every hostile shape: loops, a link out, a file link in,
// a FIFO and a device link.
struct Hostile {
  WalkTmp t;
  fs::path root = t.path / "p";
  fs::path outside = t.path / "outside";
  Hostile() {
    put_text(root / "a.txt", "A");
    put_text(root / "sub/b.txt", "B");
    put_text(outside / "secret.txt", "SECRET");
    fs::create_directory_symlink(".", root / "self1");
    fs::create_directory_symlink(".", root / "self2");
    fs::create_directory_symlink("..", root / "sub/up");
    fs::create_directory_symlink(outside, root / "out");
    fs::create_symlink(outside / "secret.txt", root / "secret-link.txt");
    fs::create_symlink("sub/b.txt", root / "b-link.txt");
    fs::create_symlink("/dev/zero", root / "zero");
    fs::create_symlink("missing", root / "dangling");
    EXPECT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  }
};

TEST(Walk, LinksAreNotEnteredAndOnlyInsideFileLinksRead) {
  Hostile h;
  auto kinds = walk_kinds(h.root);
  std::map<std::string, std::string> want{
      {"a.txt", "f"},        {"b-link.txt", "l+"}, {"dangling", "l-"}, {"fifo", "s"},      {"out", "l-"},
      {"secret-link.txt", "l-"}, {"self1", "l-"},  {"self2", "l-"},    {"sub", "d"},       {"sub/b.txt", "f"},
      {"sub/up", "l-"},      {"zero", "l-"}};
  EXPECT_EQ(kinds, want);
}

TEST(Walk, DepthBoundStopsDeepFolders) {
  WalkTmp t;
  fs::path deep = t.path;
  for (int i = 0; i < 10; ++i) deep /= "d";
  put_text(deep / "x", "x");
  fsx::WalkOptions o;
  o.max_depth = 3;
  std::uint64_t seen = 0;
  auto r = fsx::walk(t.path, [&](const fsx::WalkEntry& e) {
    EXPECT_LE(e.depth, 3);
    ++seen;
    return fsx::WalkStep::next;
  }, o);
  EXPECT_TRUE(r.too_deep);
  EXPECT_EQ(seen, 3u);
  // A root outside its bound gives nothing.
  fsx::WalkOptions bound;
  bound.within = t.path / "d" / "d";
  EXPECT_EQ(fsx::walk(t.path / "d", [](const fsx::WalkEntry&) { return fsx::WalkStep::next; }, bound).entries, 0u);
}

TEST(Walk, CopyKeepsLinksOrLeavesOutsideContentOut) {
  Hostile h;
  // A copy of the project keeps every link as a link and ends.
  fs::path kept = h.t.path / "kept";
  std::vector<std::string> left;
  fsx::CopyOptions keep;
  keep.links = fsx::LinkCopy::keep;
  keep.left_out = [&](const fsx::WalkEntry& e) { left.push_back(e.rel); };
  fsx::copy_tree(h.root, kept, keep);
  EXPECT_TRUE(fs::is_symlink(kept / "self1"));
  EXPECT_EQ(fs::read_symlink(kept / "out"), h.outside);
  EXPECT_TRUE(fs::is_symlink(kept / "sub/up"));
  EXPECT_EQ(left, std::vector<std::string>{"fifo"});

  // Content that leaves the project: only inside file links become files.
  fs::path pub = h.t.path / "pub";
  left.clear();
  fsx::CopyOptions out;
  out.left_out = [&](const fsx::WalkEntry& e) { left.push_back(e.rel); };
  EXPECT_EQ(fsx::copy_tree(h.root, pub, out), 3u);  // a.txt, b-link.txt, sub/b.txt
  EXPECT_EQ(fsx::read_file(pub / "b-link.txt"), "B");
  EXPECT_FALSE(fs::is_symlink(pub / "b-link.txt"));
  std::vector<std::string> want{"dangling", "fifo", "out", "secret-link.txt", "self1", "self2", "sub/up", "zero"};
  EXPECT_EQ(left, want);
  for (const auto& e : fs::recursive_directory_iterator(pub)) {
    EXPECT_FALSE(e.is_symlink()) << e.path();
    if (e.is_regular_file()) {
      EXPECT_EQ(fsx::read_file(e.path()).find("SECRET"), std::string::npos) << e.path();
    }
  }
}

TEST(Walk, CopyReplacesLinksInTheDestination) {
  WalkTmp t;
  put_text(t.path / "src/f.txt", "new");
  put_text(t.path / "src/d/g.txt", "g");
  put_text(t.path / "victim/f.txt", "keep");
  fs::create_directories(t.path / "dst");
  fs::create_symlink(t.path / "victim/f.txt", t.path / "dst/f.txt");
  fs::create_directory_symlink(t.path / "victim", t.path / "dst/d");
  fsx::copy_tree(t.path / "src", t.path / "dst");
  EXPECT_EQ(fsx::read_file(t.path / "victim/f.txt"), "keep");
  EXPECT_FALSE(fs::exists(t.path / "victim/g.txt"));
  EXPECT_EQ(fsx::read_file(t.path / "dst/f.txt"), "new");
  EXPECT_EQ(fsx::read_file(t.path / "dst/d/g.txt"), "g");
}

TEST(FsFiles, ReadsOnlyRegularFilesWithoutBlocking) {
  Hostile h;
  for (const char* name : {"fifo", "zero", "sub"}) {
    EXPECT_THROW(fsx::read_file(h.root / name), Error) << name;
    EXPECT_FALSE(fsx::try_read_file(h.root / name).has_value()) << name;
  }
  EXPECT_EQ(fsx::read_file(h.root / "b-link.txt"), "B");
  errno = 0;
  EXPECT_LT(fsx::open_regular(h.root / "b-link.txt", false), 0);
  EXPECT_EQ(errno, ELOOP);
}

TEST(FsFiles, AtomicWriteNeverWritesThroughLinks) {
  WalkTmp t;
  put_text(t.path / "victim.txt", "keep");
  fs::path target = t.path / "x.json";
  // A link at the old fixed temporary name and at the target itself.
  fs::create_symlink(t.path / "victim.txt", t.path / "x.json.tmp");
  fs::create_symlink(t.path / "victim.txt", target);
  fsx::atomic_write(target, "new");
  EXPECT_EQ(fsx::read_file(t.path / "victim.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(fsx::read_file(target), "new");
  // A failed write (the target is a folder) leaves no temporary file.
  fs::create_directory(t.path / "dir.ts");
  EXPECT_THROW(fsx::atomic_write(t.path / "dir.ts", "x"), Error);
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(t.path)) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 4u);  // victim.txt, x.json.tmp, x.json, dir.ts
}

// Writes `bytes` to `name` in `dir` through open_log (by path) or
// open_log_at (in the folder held open); the errno of a refusal, or 0.
int put_log(bool at, const fs::path& dir, const std::string& name, std::string_view bytes, bool append) {
  int fd = -1;
  if (at) {
    const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return errno;
    fd = fsx::open_log_at(dirfd, name, append);
    const int e = errno;
    ::close(dirfd);
    errno = e;
  } else {
    fd = fsx::open_log(dir / name, append);
  }
  if (fd < 0) return errno;
  const int e = fsx::write_all(fd, bytes);
  ::close(fd);
  return e;
}

TEST(FsFiles, LogsAreNotOpenedThroughLinks) {
  for (const bool at : {false, true}) {
    SCOPED_TRACE(at ? "open_log_at" : "open_log");
    WalkTmp t;
    put_text(t.path / "victim.txt", "keep");
    fs::create_symlink(t.path / "victim.txt", t.path / "a.log");
    EXPECT_EQ(put_log(at, t.path, "a.log", "x", false), ELOOP);
    EXPECT_EQ(put_log(at, t.path, "a.log", "x", true), ELOOP);
    EXPECT_EQ(fsx::read_file(t.path / "victim.txt"), "keep");
    fs::create_hard_link(t.path / "victim.txt", t.path / "h.log");
    EXPECT_EQ(put_log(at, t.path, "h.log", "x", false), EMLINK);
    EXPECT_EQ(fsx::read_file(t.path / "victim.txt"), "keep");
    ASSERT_EQ(::mkfifo((t.path / "f.log").c_str(), 0644), 0);
    EXPECT_NE(put_log(at, t.path, "f.log", "x", true), 0);  // no reader: refused, not waited on
    fs::create_directory(t.path / "d.log");
    EXPECT_EQ(put_log(at, t.path, "d.log", "x", true), EISDIR);
    EXPECT_EQ(put_log(at, t.path, "b.log", "one\n", false), 0);
    EXPECT_EQ(put_log(at, t.path, "b.log", "two\n", true), 0);
    EXPECT_EQ(fsx::read_file(t.path / "b.log"), "one\ntwo\n");
    EXPECT_EQ(put_log(at, t.path, "b.log", "three\n", false), 0);
    EXPECT_EQ(fsx::read_file(t.path / "b.log"), "three\n");
  }
}

// A copy with a check (a stop) asks it after each megabyte of a file: a
// stop met within a large file ends the copy there, the file being written
// not kept (no temporary file either), and the stop is what the copy throws.
TEST(Walk, ACheckEndsTheCopyWithinALargeFile) {
  WalkTmp t;
  fs::create_directories(t.path / "from");
  fsx::atomic_write(t.path / "from" / "big.mp4", std::string(12u << 20, 'v'));
  int checks = 0;
  fsx::CopyOptions o;
  o.check = [&] {
    if (++checks == 3) throw Error("stopped");
  };
  try {
    fsx::copy_tree(t.path / "from", t.path / "to", o);
    ADD_FAILURE() << "copied whole";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "stopped");
  }
  EXPECT_EQ(checks, 3);
  ASSERT_TRUE(fs::is_directory(t.path / "to"));
  EXPECT_TRUE(fs::is_empty(t.path / "to"));
}

}  // namespace
}  // namespace tavik
