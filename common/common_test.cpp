/*
 * Checks the shared helpers for errors, logging, text, hashing, files and system calls, mostly
 * through tables of inputs and expected results. Hashes and encodings are held against fixed
 * vectors, and their streaming forms against the one-shot call. The file tests work on real files
 * in a temporary folder of their own, which is removed when the test ends. Some system tests
 * change environment variables of the whole process, so they must not run beside other threads
 * that read them.
 */
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/sys.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace tavik {
namespace {

namespace fs = std::filesystem;

// A fresh folder for each test. The destructor also runs when a failed ASSERT leaves the test
// early, and the error_code overload keeps a failed removal from throwing out of it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tavik-common-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(Error, ContextKeepsCauseAndChainText) {
  Error low("No such file or directory");
  // context wraps the error in a new one: message() gives the outer text alone, while chain_text()
  // joins outer and cause with a full-width colon.
  Error top = low.context("读不到正本：x.md");
  EXPECT_EQ(top.message(), "读不到正本：x.md");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "No such file or directory");
  EXPECT_EQ(top.chain_text(), "读不到正本：x.md：No such file or directory");
  EXPECT_EQ(error_text(top), top.chain_text());
  // An exception of another type has no chain, so its what() text is the result.
  EXPECT_EQ(error_text(std::runtime_error("plain")), "plain");
}

// The kind a caller decides by survives every way an error travels: copied,
// held in a Result, rethrown; a context around it has its own kind, and the
// cause keeps the one it had.
TEST(Error, KindTravelsWithTheErrorAndAContextHasItsOwn) {
  const Error outside(ErrorKind::outside_project, "路径越界：「assets」是链接，工程里的文件夹不经由链接读写");
  struct Case {
    const char* how;
    std::function<Error()> got;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"plain", [] { return Error("坏了"); }, ErrorKind::general},
      {"copied", [&] { return Error(outside); }, ErrorKind::outside_project},
      {"from a Result", [&] { return Result<int>(outside).error(); }, ErrorKind::outside_project},
      {"rethrown",
       [&] {
         try {
           try {
             throw outside;
           } catch (const Error&) {
             // Sends the error through an exception_ptr, as when it is handed between threads; the
             // outer handler must still find an Error with its kind.
             std::rethrow_exception(std::current_exception());
           }
         } catch (const Error& e) {
           return e;
         }
       },
       ErrorKind::outside_project},
      {"context", [&] { return outside.context("创建 assets 失败"); }, ErrorKind::general},
      {"context with a kind",
       [&] { return Error(ErrorKind::npm_install_failed, "启动 npm install 失败：x", outside); },
       ErrorKind::npm_install_failed},
  };
  for (const auto& c : cases) {
    const Error e = c.got();
    EXPECT_EQ(e.kind(), c.kind) << c.how;
    EXPECT_EQ(error_kind(e), c.kind) << c.how;
    // Only the two context rows have a cause, and both wrap outside, so the inner kind must still
    // be outside_project whatever kind the wrapper has.
    if (e.cause()) {
      EXPECT_EQ(e.cause()->kind(), ErrorKind::outside_project) << c.how;
    }
  }
  EXPECT_EQ(outside.message(), "路径越界：「assets」是链接，工程里的文件夹不经由链接读写");
  // The kind comes from the exception's type and is not guessed from its text: a runtime_error
  // with similar words stays general.
  EXPECT_EQ(error_kind(std::runtime_error("路径越界")), ErrorKind::general);
}

TEST(Error, ResultHoldsValueOrThrowsItsError) {
  Result<int> good(7);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  Result<int> bad(Error("坏了"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "坏了");
  // value() on a failed Result throws the stored error, so callers that do not want an exception
  // ask ok() first. Result<void> follows the same rule with nothing to return.
  EXPECT_THROW(bad.value(), Error);
  Result<void> v;
  EXPECT_TRUE(v.ok());
  Result<void> ve(Error("x"));
  EXPECT_THROW(ve.value(), Error);
}

TEST(Log, LinesCarryTagAndMarks) {
  EXPECT_EQ(log::line("core", "开始"), "[core] 开始");
  EXPECT_EQ(log::warn_line("project", "写入失败"), "[project] ⚠ 写入失败");
  EXPECT_EQ(log::fail_line("publish", "失败"), "[publish] ✗ 失败");
  EXPECT_EQ(log::ok_line("publish", "完成"), "[publish] ✔ 完成");
  EXPECT_EQ(log::ignored_line("skill", "写不进"), "[skill] ⚠ 写不进（忽略）");
  // A text that already ends in the "ignored" suffix does not get it twice.
  EXPECT_EQ(log::ignored_line("skill", "写不进（忽略）"), "[skill] ⚠ 写不进（忽略）");
}

TEST(Log, CaptureSeparatesStreamsAndRestores) {
  {
    log::Capture cap;
    log::info("main", "a");
    log::warn("main", "b");
    EXPECT_EQ(cap.out(), "[main] a\n");
    EXPECT_EQ(cap.err(), "[main] ⚠ b\n");
  }
  log::Capture outer;
  {
    // Captures nest: the inner one takes the lines while it lives, and its destructor hands
    // logging back to the outer one, which therefore holds only the second line.
    log::Capture inner;
    log::info("x", "inner");
  }
  log::info("x", "outer");
  EXPECT_EQ(outer.out(), "[x] outer\n");
}

TEST(Text, TrimUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\t\n\r a\v\f", "a"},
      {"\u3000全角\u3000", "全角"},
      {"\u00a0x\u2028", "x"},
      {"\u200bx", "\u200bx"},  // zero width space is not white space
      {"关卡 1", "关卡 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
  EXPECT_EQ(text::trim_start("  a  "), "a  ");
  EXPECT_EQ(text::trim_end("  a  "), "  a");
}

// Inserted text is never searched again, so a `to` holding `from` ends.
TEST(Text, ReplaceAllCountsAndSkipsWhatItInserted) {
  struct Case {
    std::string in, from, to, out;
    std::size_t n;
  };
  // Matches are taken from left to right without overlap: in "aaaaa", "aa" matches at 0 and 2 and
  // the last a stays, giving "bba" and a count of 2. An empty `from` changes nothing and counts 0.
  const std::vector<Case> cases = {
      {"{n}-{n}", "{n}", "7", "7-7", 2},
      {"aaa", "a", "aa", "aaaaaa", 3},
      {"a\\b", "\\", "\\\\", "a\\\\b", 1},
      {"abc", "x", "y", "abc", 0},
      {"", "x", "y", "", 0},
      {"名{NAME}", "{NAME}", "中文", "名中文", 1},
      {"aaaaa", "aa", "b", "bba", 2},
      {"x{n}{n}y{n}", "{n}", "", "xy", 3},
      {"abc", "", "y", "abc", 0},
  };
  for (const auto& c : cases) {
    // Replacement happens in place, so each row works on a copy; both the count and the text are
    // checked.
    std::string s = c.in;
    EXPECT_EQ(text::replace_all(s, c.from, c.to), c.n) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(Text, TrimKeepsInvalidBytes) {
  std::string s = " \xff ";
  // The byte 0xff can't occur in UTF-8, yet trimming only drops the spaces around it and neither
  // repairs nor rejects it.
  EXPECT_EQ(text::trim(s), "\xff");
}

TEST(Text, FullCaseMapping) {
  EXPECT_EQ(text::to_lower("ABC Ä"), "abc ä");
  // Mapping can change the length: ß becomes two letters, and İ becomes i plus a combining dot.
  // Callers can't reuse offsets from the original text.
  EXPECT_EQ(text::to_upper("straße"), "STRASSE");
  EXPECT_EQ(text::to_lower("İ"), "i\u0307");
  EXPECT_EQ(text::to_upper("中文abc"), "中文ABC");
  EXPECT_EQ(text::to_lower(""), "");
}

TEST(Text, CharacterClasses) {
  EXPECT_TRUE(text::is_alphabetic(U'a'));
  EXPECT_TRUE(text::is_alphabetic(U'中'));
  EXPECT_FALSE(text::is_alphabetic(U'1'));
  EXPECT_TRUE(text::is_numeric(U'1'));
  // Numeric is wider than the digits 0 to 9: the Roman numeral and the fraction count too.
  EXPECT_TRUE(text::is_numeric(U'Ⅳ'));
  EXPECT_TRUE(text::is_numeric(U'½'));
  EXPECT_FALSE(text::is_numeric(U'_'));
  EXPECT_TRUE(text::is_white_space(U'\u3000'));
  EXPECT_FALSE(text::is_white_space(U'_'));
}

TEST(Text, ValidUtf8AgreesWithDecodingEveryCodePoint) {
  // Long ASCII runs are checked eight bytes at a time: a bad byte or a cut
  // sequence at any place around such a run is still found.
  auto decoded = [](std::string_view s) {
    // The slow reference: next_code_point moves pos forward and fails on the first malformed
    // sequence, so the text is valid if the loop reaches its end.
    std::size_t pos = 0;
    while (pos < s.size())
      if (!text::next_code_point(s, pos)) return false;
    return true;
  };
  // Bad pieces can join into good text: "\xc3" followed by "\x80" is a valid two-byte character.
  // The expected answer is therefore decoded for each string and not derived from the pieces. The
  // NUL needs an explicit length, since a plain literal would end at it.
  const std::string pieces[] = {"a", "abcdefgh", "中", "😀", "\xc3", "\xff", "\xed\xa0\x80", "\x80", std::string(1, '\0'),
                                "\xe4\xb8"};
  // The fixed seed gives the same 4000 strings in every run, so a failure can be repeated. Strings
  // have 0 to 11 pieces, which includes the empty one.
  std::mt19937 rng(5);
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    EXPECT_EQ(text::is_valid_utf8(s), decoded(s)) << testing::PrintToString(s);
  }
}

TEST(Text, CodePointsAndLossyConversion) {
  // Code points, not bytes: this text takes 1 + 3 + 4 = 8 bytes but counts 3.
  EXPECT_EQ(text::code_point_count("a中😀"), 3u);
  EXPECT_EQ(text::code_point_count(""), 0u);
  EXPECT_TRUE(text::is_valid_utf8("a中😀"));
  EXPECT_FALSE(text::is_valid_utf8("a\xc3"));
  EXPECT_EQ(text::to_valid_utf8_lossy("a\xffz"), "a\uFFFDz");
  // After 0xed the byte 0xa0 is not allowed, so no prefix of the three bytes is usable and each
  // one gets its own replacement character.
  EXPECT_EQ(text::to_valid_utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(text::to_valid_utf8_lossy("ok"), "ok");
  std::string out;
  text::append_utf8(out, U'😀');
  EXPECT_EQ(out, "😀");
}

TEST(Hash, Sha256Hex) {
  EXPECT_EQ(hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  hash::Sha256 inc;
  inc.update("a");
  inc.update("bc");
  EXPECT_EQ(inc.hex(), hash::sha256_hex("abc"));
}

TEST(Hash, Base64RoundTripAndRfcVectors) {
  std::pair<std::string, std::string> v[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                             {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                             {"foobar", "Zm9vYmFy"}};
  for (auto& [raw, enc] : v) {
    EXPECT_EQ(hash::base64_encode(raw), enc);
    EXPECT_EQ(hash::base64_decode(enc), raw);
  }
  std::string bin;
  // Every byte value once, NUL included. 256 is 85 × 3 + 1, so the encoded text also ends in
  // padding.
  for (int i = 0; i < 256; ++i) bin += static_cast<char>(i);
  EXPECT_EQ(hash::base64_decode(hash::base64_encode(bin)), bin);
}

TEST(Hash, Base64StrictDecodeRefuses) {
  // Besides wrong padding, white space and the URL alphabet, unused bits must be zero: "Zg=="
  // encodes "f", but in "Zh==" the h sets a bit that belongs to no byte. Accepting it would give
  // one value two spellings. Text after the padding is refused as well.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm-v", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(hash::base64_decode(bad).has_value()) << bad;
  }
}

TEST(Hash, SipHash24ReferenceVectors) {
  // Key 00..0f, message 00..n-1 (the reference implementation's vectors).
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string msg;
  for (int i = 0; i < 16; ++i) msg += static_cast<char>(i);
  EXPECT_EQ(hash::siphash(2, 4, k0, k1, msg.substr(0, 0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(hash::siphash(2, 4, k0, k1, msg.substr(0, 1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(hash::siphash(2, 4, k0, k1, msg.substr(0, 2)), 0x0d6c8009d9a94f5aULL);
  EXPECT_EQ(hash::siphash(2, 4, k0, k1, msg.substr(0, 3)), 0x85676696d7fb7e2dULL);
  // Eight bytes fill exactly one word and leave an empty tail; the fifteen below are one word and
  // a tail of seven.
  EXPECT_EQ(hash::siphash(2, 4, k0, k1, msg.substr(0, 8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(hash::siphash(2, 4, k0, k1, msg.substr(0, 15)), 0xa129ca6149be45e5ULL);
}

TEST(Hash, SipHasher13StreamsLikeOneShot) {
  std::string data = "The quick brown fox jumps over the lazy dog";
  // Split 0 makes the first write empty, which must leave the hash unchanged.
  for (std::size_t split = 0; split <= data.size(); split += 5) {
    hash::SipHasher13 h;
    h.write(data.substr(0, split));
    h.write(data.substr(split));
    EXPECT_EQ(h.finish(), hash::siphash13(data)) << split;
  }
  // Three pieces, cut anywhere: words begun by one write end in a later one.
  for (std::size_t a = 0; a <= 20; ++a) {
    for (std::size_t b = a; b <= 20; ++b) {
      hash::SipHasher13 h;
      h.write(data.substr(0, a));
      h.write(data.substr(a, b - a));
      h.write(data.substr(b));
      EXPECT_EQ(h.finish(), hash::siphash13(data)) << a << ' ' << b;
    }
  }
  hash::SipHasher13 a;
  // Integers enter as little-endian bytes without padding. The first write leaves four bytes
  // waiting and the second crosses the word boundary, so together they hash like the twelve bytes
  // 01 to 0c.
  a.write_u32(0x04030201);
  a.write_u64(0x0c0b0a0908070605ULL);
  EXPECT_EQ(a.finish(), hash::siphash13(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12)));
  EXPECT_NE(hash::siphash13("a"), hash::siphash13("b"));
}

TEST(Hash, Fnv1a64) {
  // With no input the result is the FNV offset basis itself.
  EXPECT_EQ(hash::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(hash::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(hash::fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(hash::hex16(0xaf63dc4c8601ec8cULL), "af63dc4c8601ec8c");
  // Leading zeros are kept, so the text always has 16 digits.
  EXPECT_EQ(hash::hex16(1), "0000000000000001");
}

TEST(Fs, AtomicWriteReplacesAndLeavesNoTemp) {
  TempDir t;
  fs::path p = t.path / "a.json";
  fsx::atomic_write(p, "one");
  fsx::atomic_write(p, "two");
  EXPECT_EQ(fsx::read_file(p), "two");
  int count = 0;
  for (auto& e : fs::directory_iterator(t.path)) {
    (void)e;
    ++count;
  }
  // One entry after two writes: the second replaced the first, and neither left its temporary file
  // behind.
  EXPECT_EQ(count, 1);
  // The parent folder is not created for the caller; a missing one is an error.
  EXPECT_THROW(fsx::atomic_write(t.path / "missing" / "x", "y"), Error);
  EXPECT_THROW(fsx::read_file(t.path / "nope"), Error);
  EXPECT_FALSE(fsx::try_read_file(t.path / "nope").has_value());
}

TEST(Fs, TemporaryFileOwnerIsReadFromTheWritersOwnNames) {
  // The name the writer really gives its temporary file reads back as this
  // process, for its own target only.
  TempDir t;
  std::vector<std::string> seen;
  const int dirfd = ::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  // The callback runs while the temporary file exists and the target does not, so the listing
  // catches the one name the writer chose.
  fsx::atomic_write_at(dirfd, "current.json", [&](int) {
    for (const auto& e : fs::directory_iterator(t.path)) seen.push_back(e.path().filename().string());
    return 0;
  }, t.path / "current.json");
  ::close(dirfd);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(fsx::atomic_temp_owner(seen[0], "current.json"), static_cast<long>(::getpid())) << seen[0];
  // "current" is only the start of the real target's name, so a match by prefix would claim the
  // file wrongly.
  EXPECT_EQ(fsx::atomic_temp_owner(seen[0], "current"), std::nullopt) << seen[0];

  // The name carries this computer's tag: only this computer's writers are
  // judged by their process id; another computer's, and the older form that
  // names no computer, are nobody's to judge here.
  const std::string me = ".tmp-" + fsx::temp_host_tag() + "-";
  // Picks a tag that differs from this computer's, even if its own happens to be the first choice.
  const std::string other = fsx::temp_host_tag() == "h00000000" ? ".tmp-h00000001-" : ".tmp-h00000000-";
  EXPECT_EQ(seen[0].rfind(".current.json" + me, 0), 0u) << seen[0];
  struct Case {
    std::string name;
    std::optional<long> owner;
  };
  // The target must match whole, and the process id must be positive, made of digits only,
  // followed by a dash and small enough for its type: 0, "+42", "4x2" and the twenty nines are
  // refused. What follows the dash is not checked, so "7-" still gives 7.
  for (const auto& c : {Case{".a.vrka" + me + "42-0-deadbeef", 42}, Case{".a.vrka" + me + "7-", 7},
                        Case{"a.vrka" + me + "42-0-x", std::nullopt}, Case{".b.vrka" + me + "42-0-x", std::nullopt},
                        Case{".a.vrka" + me + "42", std::nullopt}, Case{".a.vrka" + me + "-42-0", std::nullopt},
                        Case{".a.vrka" + me + "0-1", std::nullopt}, Case{".a.vrka" + me + "4x2-1", std::nullopt},
                        Case{".a.vrka" + me + "+42-1", std::nullopt},
                        Case{".a.vrka" + me + "99999999999999999999-1", std::nullopt}, Case{".a.vrka" + me, std::nullopt},
                        Case{".a.vrka" + other + "42-0-deadbeef", std::nullopt},
                        Case{".a.vrka.tmp-42-0-deadbeef", std::nullopt}, Case{".a.vrka.tmp-h1234567-42-0", std::nullopt}})
    EXPECT_EQ(fsx::atomic_temp_owner(c.name, "a.vrka"), c.owner) << c.name;

  // Any target's temporary file, by the writer's exact name only.
  EXPECT_EQ(fsx::atomic_temp_pid(seen[0]), static_cast<long>(::getpid())) << seen[0];
  struct Named {
    std::string name;
    std::optional<long> owner;  // of this computer's writer
    bool temp;                  // a writer's temporary file, whatever its computer
  };
  // Stricter than atomic_temp_owner, since no target is given to compare with: a process id, a
  // number and exactly eight hex digits must end the name. "7-" passed above but fails here.
  for (const auto& c : {Named{".main.js" + me + "42-0-deadbeef", 42, true},
                        Named{".a.tmp-b" + me + "7-12-0badf00d", 7, true},
                        Named{".AGENTS.md" + me + "123-4-ABCDEF01", 123, true},
                        Named{".main.js" + other + "42-0-deadbeef", std::nullopt, true},
                        Named{".main.js.tmp-42-0-deadbeef", std::nullopt, true},  // the older form
                        Named{".main.js.tmp-H1234abcd-42-0-deadbeef", std::nullopt, false},
                        Named{".main.js" + me + "42-0-deadbee", std::nullopt, false},
                        Named{".main.js" + me + "42-0-deadbeef0", std::nullopt, false},
                        Named{".main.js" + me + "42-0-deadbeeg", std::nullopt, false},
                        Named{".main.js" + me + "42--deadbeef", std::nullopt, false},
                        Named{".main.js" + me + "0-0-deadbeef", std::nullopt, false},
                        Named{".main.js" + me + "42-0", std::nullopt, false},
                        Named{"main.js" + me + "42-0-deadbeef", std::nullopt, false},
                        Named{"." + me + "42-0-deadbeef", std::nullopt, false},
                        Named{".main.js" + me + "99999999999-0-deadbeef", std::nullopt, false},
                        Named{".a.vrka" + me + "7-", std::nullopt, false}}) {
    EXPECT_EQ(fsx::atomic_temp_pid(c.name), c.owner) << c.name;
    // The two answers differ on purpose: another computer's file is recognised as temporary but
    // has no owner to judge here.
    EXPECT_EQ(fsx::is_atomic_temp_name(c.name), c.temp) << c.name;
  }
  EXPECT_EQ(fsx::atomic_temp_pid(fsx::atomic_temp_name("x.json", 42)), 42);
}

TEST(Fs, BoundedReadLooksAtTheSizeBeforeReading) {
  TempDir t;
  const fs::path small = t.path / "small", big = t.path / "big";
  std::ofstream(small, std::ios::binary) << "abcd";
  // A sparse file far larger than memory: refused by its size, never read.
  {
    std::ofstream(big, std::ios::binary) << "x";
  }
  fs::resize_file(big, std::uint64_t(64) << 30);
  struct Case {
    fs::path path;
    std::size_t max;
    std::optional<std::string> bytes;
    std::uint64_t size;
  };
  // The limit is inclusive: four bytes pass with a maximum of 4 and not with 3. The size is
  // reported even when the content is refused, so the caller can name it.
  for (const auto& c : {Case{small, 4, "abcd", 4}, Case{small, 3, std::nullopt, 4}, Case{small, 0, std::nullopt, 4},
                        Case{big, std::size_t(16) << 20, std::nullopt, std::uint64_t(64) << 30}}) {
    std::uint64_t size = 0;
    EXPECT_EQ(fsx::read_file_at_most(c.path, c.max, size), c.bytes) << c.path << " " << c.max;
    EXPECT_EQ(size, c.size) << c.path << " " << c.max;
  }
  std::uint64_t size = 0;
  EXPECT_THROW(fsx::read_file_at_most(t.path / "nope", 10, size), Error);
  EXPECT_THROW(fsx::read_file_at_most(t.path, 10, size), Error);  // a folder
}

TEST(Fs, PlainNames) {
  // Only the exact names "." and ".." are special; more characters around the dots make a plain
  // name.
  for (const char* ok : {"a", "a.b", "关卡", "..a", "a..", " x"}) EXPECT_TRUE(fsx::is_plain_name(ok)) << ok;
  // Backslash and colon are refused on every platform, since Windows would read them as a
  // separator and a drive. The explicit length 3 keeps the NUL inside the string.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\\b"), std::string("C:"), std::string("c:x"), std::string("a\0b", 3),
                          std::string("/abs")})
    EXPECT_FALSE(fsx::is_plain_name(bad)) << bad;
  EXPECT_TRUE(fsx::join_plain("/r", {"a", "b"}).has_value());
  EXPECT_FALSE(fsx::join_plain("/r", {"a", ".."}).has_value());
}

TEST(Fs, ResolveUnderRefusesEscapes) {
  TempDir t;
  fs::create_directories(t.path / "root" / "sub");
  fs::create_directories(t.path / "outside");
  fs::create_directory_symlink(t.path / "outside", t.path / "root" / "link");
  auto root = t.path / "root";
  // The file need not exist yet, so a path can be checked before it is created.
  EXPECT_TRUE(fsx::resolve_under(root, "sub/new.txt").has_value());
  EXPECT_TRUE(fsx::resolve_under(root, "sub\\x").has_value());
  // "link/x" has no ".." and looks harmless as text; it is refused because the link leads outside
  // the root. "sub/../../x" climbs one level more than it descended.
  for (const char* bad : {"", "../x", "sub/../../x", "/etc/passwd", "link/x", "sub//x", "C:/x"})
    EXPECT_FALSE(fsx::resolve_under(root, bad).has_value()) << bad;
  EXPECT_TRUE(fsx::is_within(root, root));
  // "rootx" begins with the same letters as "root", so the comparison has to go by whole path
  // components.
  EXPECT_FALSE(fsx::is_within(root, t.path / "rootx"));
}

TEST(Fs, StripVerbatimPrefix) {
  EXPECT_EQ(fsx::strip_verbatim_prefix("\\\\?\\C:\\a"), "C:\\a");
  EXPECT_EQ(fsx::strip_verbatim_prefix("\\\\?\\UNC\\srv\\s"), "\\\\srv\\s");
  EXPECT_EQ(fsx::strip_verbatim_prefix("/home/a"), "/home/a");
}

TEST(Sys, AppDataDirFollowsAppdataAndIsCreated) {
  TempDir t;
  const char* old = std::getenv("APPDATA");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  ::setenv("APPDATA", (t.path / "ad").c_str(), 1);
  auto dir = lib::app_data_dir();
  EXPECT_EQ(dir, t.path / "ad" / "Orvane");
  EXPECT_TRUE(fs::is_directory(dir));
  ::unsetenv("APPDATA");
  ::setenv("XDG_CONFIG_HOME", (t.path / "xdg").c_str(), 1);
  // With APPDATA unset, the folder comes from XDG_CONFIG_HOME.
  EXPECT_EQ(lib::app_data_dir(), t.path / "xdg" / "Orvane");
  ::unsetenv("XDG_CONFIG_HOME");
  if (old) ::setenv("APPDATA", saved.c_str(), 1);
}

TEST(Sys, PrivateTempDirIsOursAloneAndRefusesALink) {
  TempDir t;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", t.path.c_str(), 1);
  const fs::path expected = t.path / ("tavik-" + std::to_string(::geteuid()));
  struct stat st {};
  // Created 0700; a wider mode of an existing folder of ours is narrowed.
  EXPECT_EQ(sys::private_temp_dir(), expected);
  // lstat does not follow links, so the mode read is that of the entry itself.
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(expected.c_str(), 0777);
  EXPECT_EQ(sys::private_temp_dir(), expected);
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link planted under the name (to a folder of ours, even) and a plain
  // file are refused, and the link's target is left alone.
  fs::remove(expected);
  fs::create_directory(t.path / "elsewhere");
  ::chmod((t.path / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(t.path / "elsewhere", expected);
  const std::string refusal = "临时目录 " + expected.string() + " 不是本用户的私有目录";
  try {
    sys::private_temp_dir();
    ADD_FAILURE() << "a link was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), refusal);
  }
  // The target still has 0755, which shows that the refusal came before any chmod could pass
  // through the link.
  ASSERT_EQ(::stat((t.path / "elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  fs::remove(expected);
  std::ofstream(expected) << "x";
  EXPECT_THROW(sys::private_temp_dir(), Error);
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST(Sys, ClocksAndComputerName) {
  auto s = lib::unix_now();
  auto ms = lib::unix_now_ms();
  EXPECT_GT(s, 1700000000u);
  // Seconds are read first, so they can't be ahead of the later milliseconds unless the clock is
  // set back; the 1 allows for a small step.
  EXPECT_LE(s, ms / 1000 + 1);
  auto a = lib::monotonic_ms();
  EXPECT_GE(lib::monotonic_ms(), a);
  ::setenv("COMPUTERNAME", " FLOOR-PC ", 1);
  EXPECT_EQ(lib::computer_name(), "FLOOR-PC");
  ::setenv("COMPUTERNAME", "  ", 1);
  // A blank name counts as unset, and a fallback supplies one that is not empty.
  EXPECT_FALSE(lib::computer_name().empty());
  ::unsetenv("COMPUTERNAME");
}

TEST(Sys, NamedThreadRunsWithNameAndStack) {
  std::atomic<bool> ran{false};
  std::string name;
  {
    sys::Thread t("a-very-long-thread-name", 1u << 20, [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      ran = true;
    });
    EXPECT_TRUE(t.joinable());
    sys::Thread moved = std::move(t);
    // Moving hands the running thread over: the old object has nothing to join, and the new one
    // must be joined.
    EXPECT_FALSE(t.joinable());
    moved.join();
    EXPECT_FALSE(moved.joinable());
  }
  EXPECT_TRUE(ran);
  // Linux keeps 15 characters of a thread name plus the closing NUL, so the longer name arrives
  // cut instead of being rejected. The join above makes this read of name well ordered.
  EXPECT_EQ(name, "a-very-long-thr");
}

}  // namespace
}  // namespace tavik
