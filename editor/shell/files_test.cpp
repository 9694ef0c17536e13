/*
 * Checks path lookup, content types and the refusal of damaged data against a small table the
 * tests compress themselves, then decodes every entry built into the program. Each PackedFile only
 * points into a vector made by pack, so those vectors must outlive the table.
 */
#include "editor/shell/files.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace tavik::shell {
namespace {

// BrotliEncoderCompress reads n as the buffer's capacity and sets it to the size written, to which
// out is then cut.
std::vector<unsigned char> pack(std::string_view raw) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &n,
                                    out.data()));
  out.resize(n);
  return out;
}

TEST(ShellFiles, ServesByPathAndRefusesDamage) {
  auto index = pack("<html>hi</html>");
  std::string big(100000, 'x');
  auto js = pack(big);
  auto broken = pack("abcdefghijklmnopqrstuvwxyz");
  // Half a stream makes the decoder ask for input that never comes, which must end as a refusal.
  broken.resize(broken.size() / 2);
  const PackedFile table[] = {
      {"/index.html", index.data(), index.size()},
      {"/assets/app.js", js.data(), js.size()},
      {"/broken.css", broken.data(), broken.size()},
  };
  for (auto path : {"/", "/index.html", "/index.html?x=1", "/#top"}) {
    auto f = serve_file(table, path);
    ASSERT_TRUE(f) << path;
    EXPECT_EQ(f->bytes, "<html>hi</html>");
    EXPECT_EQ(f->mime, "text/html; charset=utf-8");
  }
  auto f = serve_file(table, "/assets/app.js");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->bytes, big);
  EXPECT_EQ(f->mime, "text/javascript; charset=utf-8");
  EXPECT_FALSE(serve_file(table, "/broken.css"));
  EXPECT_FALSE(serve_file(table, "/missing.html"));
  // Paths are compared as text and dot segments are not resolved, so this matches no entry.
  EXPECT_FALSE(serve_file(table, "/assets/../index.html"));
  EXPECT_FALSE(serve_file(table, "index.html"));
}

TEST(ShellFiles, DecodeLimitAndTrailingBytes) {
  std::string big(100000, 'y');
  auto p = pack(big);
  std::string packed(p.begin(), p.end());
  EXPECT_TRUE(brotli_decode(packed));
  // The first chunk already exceeds 1000 bytes, so decoding stops long before 100000.
  EXPECT_FALSE(brotli_decode(packed, 1000));
  EXPECT_FALSE(brotli_decode(packed + "junk"));
  EXPECT_FALSE(brotli_decode(""));
}

TEST(ShellFiles, BuiltInTableHoldsTheEntryPage) {
  auto f = serve_file("/index.html");
  ASSERT_TRUE(f);
  EXPECT_NE(f->bytes.find("<html"), std::string::npos);
  for (const auto& e : packed_files()) EXPECT_TRUE(serve_file(e.path)) << e.path;
}

}  // namespace
}  // namespace tavik::shell
