// Publishing the real "vite-ts" template with the starter's packages, and the
// published page opened from disk by headless Chromium.
#include <png.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "common/hash.hpp"
#include "editor/preview/deps.hpp"
#include "editor/publish/stage_publish.hpp"
#include "editor/stage/env.hpp"
#include "editor/stage/files.hpp"
#include "editor/stage/process.hpp"
#include "editor/stage/templates.hpp"
#include "editor/stage/test_util.hpp"

namespace tavik::stage_project {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::slurp;
using testing::TempDir;
namespace fs = std::filesystem;

// Distinct RGBA pixels of a PNG file (empty when it cannot be read).
std::set<std::uint32_t> colours_of(const fs::path& file) {
  std::set<std::uint32_t> out;
  png_image image{};
  // libpng's simplified reader refuses an image whose version field is not set; the other fields
  // must start zeroed, which the braces above do.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return out;
  // Chosen between the two read calls so that libpng converts any PNG to four 8-bit channels,
  // making each pixel exactly one uint32_t.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(image.width) * image.height);
  // A row stride of 0 means tightly packed rows, which matches the buffer: a 640 by 360 shot needs
  // 230400 elements.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return out;
  for (auto px : pixels) {
    out.insert(px);
    // Stops at the 17th distinct colour, since the caller only asks whether there is more than
    // one.
    if (out.size() > 16) break;
  }
  return out;
}

TEST(StagePublishReal, ViteProjectPublishesAPageThatDrawsFromDisk) {
  if (!starter_dir()) GTEST_SKIP() << "the starter's node_modules is not installed (scripts/setup)";
  if (!node_runtime()) GTEST_SKIP() << "no Node.js on PATH";
  TempDir root;
  fs::path dir = root / "舞台工程";
  create_project(dir.string(), "vite-ts");
  // The packages must be in place before publishing, because the template's build script runs from
  // them.
  auto deps = tavik::deps::ensure(dir, tavik::deps::machine_env());
  ASSERT_TRUE(deps.ok) << deps.log;

  auto r = publish_work(dir.string(), "1.2.3");
  ASSERT_TRUE(r.ok) << r.log;
  fs::path out = dir / "publish" / "1.2.3";
  EXPECT_EQ(current_version(dir), "1.2.3");
  EXPECT_NE(r.log.find("$ 复制 dist/ → 产物"), std::string::npos);
  EXPECT_NE(r.log.find("可分享包：index.html 已内联 "), std::string::npos) << r.log;
  for (const char* name : {"project.json", "stage.json", "work.json", "content-manifest.json", "index.html"}) {
    EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
  }
  auto manifest = json::parse(slurp(out / "content-manifest.json"));
  for (const auto& a : manifest["assets"]) {
    std::string bytes = slurp(out / a["rel"].get<std::string>());
    // Hash and size are recomputed from the published bytes, so a file altered after the manifest
    // was made would fail here.
    EXPECT_EQ(a["sha256"], hash::sha256_hex(bytes)) << a["rel"];
    EXPECT_EQ(a["size"], bytes.size());
  }
  std::string page = slurp(out / "index.html");
  EXPECT_EQ(page.find(" src=\"./assets/"), std::string::npos) << page.substr(0, 600);

  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup)";
  TempDir profile;
  fs::path shot = profile / "shot.png";
  ChildSpec spec{{"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--hide-scrollbars", "--user-data-dir=" + (profile / "data").string(), "--window-size=640,360",
                  "--virtual-time-budget=4000", "--screenshot=" + shot.string(), "file://" + (out / "index.html").string()},
                 {},
                 profile.path()};
  auto c = run_child(spec, 180s);
  // The screenshot decides success; the exit code and error text are only printed to explain a
  // missing one.
  ASSERT_TRUE(fs::exists(shot)) << c.exit_code << c.err.substr(0, 2000);
  // A blank page gives one colour and an unreadable PNG gives none, so both fail.
  EXPECT_GT(colours_of(shot).size(), 1u);
}

}  // namespace
}  // namespace tavik::stage_project
