#include "editor/shell/ops.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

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
  EXPECT_TRUE(run_operation(name, args.dump(), Caller{true, "main"}, respond)) << name;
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
    return run_operation("window|set_position", "{}", Caller{true, "main"}, r);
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

  // Released handles are gone.
  EXPECT_EQ(answer_value(run_op("resources|close", {{"rid", png}})), nullptr);
  EXPECT_FALSE(run_op("image|size", {{"rid", png}}).ok());
  release_all_resources();
  EXPECT_FALSE(run_op("image|size", {{"rid", rid}}).ok());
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
