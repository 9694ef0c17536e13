#include "editor/shell/ops.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "editor/shell/start.hpp"

namespace tavik::shell {
namespace {

commands::Answer run_op(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
  commands::Answer got{commands::Answer::Kind::Error, "no answer"};
  int calls = 0;
  commands::Responder respond = [&](commands::Answer a) {
    got = std::move(a);
    ++calls;
  };
  EXPECT_TRUE(run_operation(name, nlohmann::json::parse(args.dump()), Caller{true, "main"}, respond)) << name;
  EXPECT_EQ(calls, 1) << name;
  return got;
}

nlohmann::json answer_value(const commands::Answer& a) {
  EXPECT_TRUE(a.ok()) << a.data;
  return a.ok() && a.kind == commands::Answer::Kind::Json ? nlohmann::json::parse(a.data) : nlohmann::json();
}

TEST(ShellOperations, EveryGrantedOperationHasItsHandler) {
  // Without arguments each one answers once: a value, or its own error, never
  // "not found". The dialog and the tray icon need a desktop: the self-test
  // covers them.
  for (auto name : granted_operations()) {
    if (name == "dialog|open" || name == "tray|new") continue;
    auto a = run_op(name);
    EXPECT_EQ(a.data.find("not found"), std::string::npos) << name << ": " << a.data;
  }
  EXPECT_FALSE([] {
    commands::Responder r = [](commands::Answer) {};
    return run_operation("window|set_position", nlohmann::json::object(), Caller{true, "main"}, r);
  }());
}

TEST(ShellOperations, ArgumentsAreCheckedByName) {
  EXPECT_EQ(run_op("path|join").data, "invalid args `paths` for command `plugin:path|join`: missing field `paths`");
  EXPECT_EQ(run_op("path|join", {{"paths", {"a", 1}}}).data,
            "invalid args `paths` for command `plugin:path|join`: expected an array of strings");
  EXPECT_EQ(run_op("window|title", {{"label", "nowhere"}}).data, "没有这个窗口：nowhere");
  EXPECT_EQ(run_op("image|size", {{"rid", 999999}}).data, "没有这个资源：999999");
}

TEST(ShellOperations, PathsAndApplication) {
  EXPECT_EQ(answer_value(run_op("path|join", {{"paths", {"a", "b/../c", "/d"}}})), "a/c/d");
  EXPECT_EQ(answer_value(run_op("path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}})), "c");
  EXPECT_EQ(answer_value(run_op("path|is_absolute", {{"path", "x"}})), false);
  EXPECT_EQ(answer_value(run_op("path|resolve_directory", {{"directory", "appCache"}, {"path", "x/../y"}})),
            nlohmann::json(std::string(g_get_user_cache_dir()) + "/com.qmdr.orvane.editor/y"));
  EXPECT_EQ(run_op("path|resolve_directory", {{"directory", "nowhere"}}).data, "找不到这个文件夹：nowhere");
  EXPECT_EQ(answer_value(run_op("app|name")), "Orvane");
  EXPECT_EQ(answer_value(run_op("app|version")), "1.0.16");
  EXPECT_EQ(answer_value(run_op("app|identifier")), "com.qmdr.orvane.editor");
  EXPECT_EQ(answer_value(run_op("app|supports_multiple_windows")), true);
}

TEST(ShellOperations, ImagesFromPixelsAndEncodedBytes) {
  auto rid = answer_value(run_op("image|new", {{"rgba", {255, 0, 0, 255, 0, 0, 255, 128}}, {"width", 2}, {"height", 1}}));
  ASSERT_TRUE(rid.is_number_unsigned());
  EXPECT_EQ(answer_value(run_op("image|size", {{"rid", rid}})), (nlohmann::json{{"width", 2}, {"height", 1}}));
  auto px = run_op("image|rgba", {{"rid", rid}});
  EXPECT_EQ(px.kind, commands::Answer::Kind::Bytes);
  EXPECT_EQ(px.data, std::string("\xff\x00\x00\xff\x00\x00\xff\x80", 8));
  EXPECT_FALSE(run_op("image|new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}}).ok());
  EXPECT_FALSE(run_op("image|new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}}).ok());
  EXPECT_FALSE(run_op("image|new", {{"rgba", nlohmann::json::array()}, {"width", 0}, {"height", 1}}).ok());

  // A PNG without alpha, 3×2 of one colour.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  gdk_pixbuf_fill(pb, 0x0a141eff);
  gchar* buf = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr));
  g_object_unref(pb);
  nlohmann::json bytes = nlohmann::json::array();
  for (gsize i = 0; i < size; ++i) bytes.push_back(static_cast<unsigned char>(buf[i]));
  g_free(buf);
  auto png = answer_value(run_op("image|from_bytes", {{"bytes", bytes}}));
  EXPECT_EQ(answer_value(run_op("image|size", {{"rid", png}})), (nlohmann::json{{"width", 3}, {"height", 2}}));
  EXPECT_EQ(run_op("image|rgba", {{"rid", png}}).data.substr(0, 8), std::string("\x0a\x14\x1e\xff\x0a\x14\x1e\xff", 8));
  EXPECT_EQ(run_op("image|from_bytes", {{"bytes", {1, 2, 3}}}).data.rfind("图片读不出来：", 0), 0u);
  EXPECT_EQ(run_op("image|from_path", {{"path", "/nonexistent/x.png"}}).data, "图片文件读不出来：/nonexistent/x.png");
  EXPECT_EQ(run_op("image|from_path", {{"path", "/dev/zero"}}).data, "图片文件读不出来：/dev/zero");
  // A file larger than an encoded image may be (a sparse one) is refused by
  // its size, unread.
  const auto big = std::filesystem::temp_directory_path() / ("tavik-ops-big-" + std::to_string(::getpid()) + ".png");
  std::ofstream(big) << "x";
  std::filesystem::resize_file(big, std::uint64_t(4) << 30);
  EXPECT_EQ(run_op("image|from_path", {{"path", big.string()}}).data, "图片文件太大：" + big.string());
  std::filesystem::remove(big);

  // Released handles are gone.
  EXPECT_EQ(answer_value(run_op("resources|close", {{"rid", png}})), nullptr);
  EXPECT_FALSE(run_op("image|size", {{"rid", png}}).ok());
  release_all_resources();
  EXPECT_FALSE(run_op("image|size", {{"rid", rid}}).ok());
}

// The start of a PNG: the signature, an IHDR chunk and the head of a large
// IDAT chunk, where a decoder has learnt the size and has no pixel yet.
std::string png_head(std::uint32_t width, std::uint32_t height, int depth, int colour) {
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto crc = [](const std::string& bytes) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  const std::string body = "IHDR" + be32(width) + be32(height) + std::string{char(depth), char(colour), 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + body + be32(crc(body)) + be32(1 << 20) + "IDAT\x78\x9c";
}

nlohmann::json byte_array(const std::string& bytes) {
  nlohmann::json out = nlohmann::json::array();
  for (unsigned char b : bytes) out.push_back(b);
  return out;
}

TEST(ShellOperations, ImagesAreMeasuredBeforeTheyAreDecodedAndMustBeWhole) {
  // Sizes are read from the header: a too large image is refused before its
  // pixels are decoded (these hold no pixel data at all).
  struct Case {
    std::uint32_t width, height;
    int depth, colour;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {16384, 16384, 1, 0, "图片太大：16384×16384 像素，最多 4194304 像素、每边最多 16384 像素"},
      {20000, 20000, 8, 6, "图片太大：20000×20000 像素，最多 4194304 像素、每边最多 16384 像素"},
      {16385, 1, 8, 6, "图片太大：16385×1 像素，最多 4194304 像素、每边最多 16384 像素"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_op("image|from_bytes", {{"bytes", byte_array(png_head(c.width, c.height, c.depth, c.colour))}}).data,
              c.answer);
  EXPECT_EQ(run_op("image|new", {{"rgba", nlohmann::json::array()}, {"width", 4096}, {"height", 2048}}).data,
            "图片太大：4096×2048 像素，最多 4194304 像素、每边最多 16384 像素");

  // A whole image of varied pixels reads; cut short anywhere after its
  // header it is refused, never filled up with made-up pixels.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  std::uint32_t seed = 58;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64 * 4; ++x) px[y * stride + x] = static_cast<guchar>((seed = seed * 1103515245u + 12345u) >> 24);
  gchar* buf = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr));
  g_object_unref(pb);
  const std::string png(buf, size);
  g_free(buf);
  auto whole = answer_value(run_op("image|from_bytes", {{"bytes", byte_array(png)}}));
  EXPECT_EQ(answer_value(run_op("image|size", {{"rid", whole}})), (nlohmann::json{{"width", 64}, {"height", 64}}));
  for (std::size_t cut : {std::size_t(40), size / 4, size / 2, size - 40}) {
    auto a = run_op("image|from_bytes", {{"bytes", byte_array(png.substr(0, cut))}});
    EXPECT_FALSE(a.ok()) << cut;
    EXPECT_EQ(a.data.rfind("图片读不出来：", 0), 0u) << cut << ": " << a.data;
  }
  EXPECT_EQ(run_op("image|from_bytes", {{"bytes", byte_array(png.substr(0, size / 2))}}).data,
            "图片读不出来：图片的数据不完整");
  release_all_resources();
}

TEST(ShellOperations, MenusCannotHoldThemselvesAndStayBounded) {
  auto new_menu = [](const nlohmann::json& items) {
    return answer_value(run_op("menu|new", {{"kind", "Submenu"}, {"options", {{"items", items}}}}))[0];
  };
  auto count = [](const nlohmann::json& rid) { return answer_value(run_op("menu|items", {{"rid", rid}})).size(); };
  auto m = new_menu(nlohmann::json::array());
  // Directly, through a submenu, and by insert and prepend alike.
  const std::string m_id = "菜单不能包含它自己：item-" + std::to_string(m.get<std::uint32_t>());
  EXPECT_EQ(run_op("menu|append", {{"rid", m}, {"items", nlohmann::json::array({m})}}).data, m_id);
  auto holder = new_menu(nlohmann::json::array({m}));
  EXPECT_EQ(run_op("menu|append", {{"rid", m}, {"items", nlohmann::json::array({holder})}}).data, m_id);
  EXPECT_EQ(run_op("menu|insert", {{"rid", m}, {"items", nlohmann::json::array({holder})}, {"position", 0}}).data, m_id);
  EXPECT_EQ(run_op("menu|prepend", {{"rid", m}, {"items", nlohmann::json::array({holder})}}).data, m_id);
  EXPECT_EQ(count(m), 0u);
  // A place that is no whole number from 0 is refused, not converted.
  auto leaf = new_menu(nlohmann::json::array());
  for (const nlohmann::json& bad : {nlohmann::json(-1), nlohmann::json(-1e300), nlohmann::json(0.5)}) {
    SCOPED_TRACE(bad.dump());
    for (const char* op : {"menu|insert", "menu|remove_at"}) {
      auto a = run_op(op, {{"rid", m}, {"items", nlohmann::json::array({leaf})}, {"position", bad}});
      EXPECT_FALSE(a.ok());
      EXPECT_NE(a.data.find("`position`"), std::string::npos) << a.data;
    }
  }
  EXPECT_TRUE(run_op("menu|insert", {{"rid", m}, {"items", nlohmann::json::array({leaf})}, {"position", 1e300}}).ok());
  EXPECT_EQ(count(m), 1u);
  EXPECT_TRUE(run_op("menu|remove_at", {{"rid", m}, {"position", 1e300}}).ok());
  EXPECT_TRUE(run_op("menu|remove_at", {{"rid", m}, {"position", 0}}).ok());
  EXPECT_EQ(count(m), 0u);

  // Shared submenus double at each level: refused once the items shown
  // pass the bound, and the refused change leaves the menu as it was.
  auto level = new_menu(nlohmann::json::array({{{"kind", "MenuItem"}, {"id", "leaf"}}}));
  int levels = 0;
  for (; levels < 16; ++levels) {
    auto next = new_menu(nlohmann::json::array());
    auto a = run_op("menu|append", {{"rid", next}, {"items", {level, level}}});
    if (!a.ok()) {
      EXPECT_EQ(a.data, kTooManyMenuItems);
      EXPECT_EQ(count(next), 0u);
      break;
    }
    level = next;
  }
  EXPECT_EQ(levels, 8);  // 766 items shown at the eighth level, 1534 at the ninth
  // Items given inline count the same.
  nlohmann::json many = nlohmann::json::array();
  for (std::size_t i = 0; i <= kMenuItemsMax; ++i) many.push_back(nlohmann::json::object({{"kind", "MenuItem"}}));
  EXPECT_EQ(run_op("menu|new", {{"kind", "Menu"}, {"options", {{"items", many}}}}).data, kTooManyMenuItems);
  many.erase(many.begin());
  EXPECT_EQ(count(answer_value(run_op("menu|new", {{"kind", "Menu"}, {"options", {{"items", many}}}}))[0]),
            kMenuItemsMax);
  release_all_resources();
}

TEST(ShellOperations, MenusHoldTheirItems) {
  auto made = answer_value(run_op("menu|new", {{"kind", "Menu"},
                                    {"options",
                                     {{"items",
                                       {{{"kind", "MenuItem"}, {"id", "a"}, {"text", "甲"}},
                                        {{"kind", "Check"}, {"id", "b"}, {"checked", true}}}}}}}));
  auto menu = made[0];
  auto extra = answer_value(run_op("menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "c"}}}}))[0];
  EXPECT_EQ(answer_value(run_op("menu|insert", {{"rid", menu}, {"items", {extra}}, {"position", 1}})), nullptr);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& i : answer_value(run_op("menu|items", {{"rid", menu}}))) out.push_back(i["id"]);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "b"}));
  auto b = answer_value(run_op("menu|get", {{"rid", menu}, {"id", "b"}}));
  EXPECT_EQ(b["kind"], "Check");
  EXPECT_EQ(answer_value(run_op("menu|is_checked", {{"rid", b["rid"]}})), true);
  run_op("menu|set_checked", {{"rid", b["rid"]}, {"checked", false}});
  EXPECT_EQ(answer_value(run_op("menu|is_checked", {{"rid", b["rid"]}})), false);
  EXPECT_EQ(answer_value(run_op("menu|remove_at", {{"rid", menu}, {"position", 0}}))["id"], "a");
  run_op("menu|remove", {{"rid", menu}, {"item", extra}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(run_op("menu|new", {{"kind", "Window"}}).data,
            "invalid args `kind` for command `plugin:menu|new`: unknown kind `Window`");
  release_all_resources();
}

}  // namespace
}  // namespace tavik::shell
