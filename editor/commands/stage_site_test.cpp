// Project deletion, serial ports, site.json and device channels through the
// command table.
#include <gtest/gtest.h>
#include <unistd.h>

#include "editor/commands/serial_ports.hpp"
#include "editor/commands/stage_test_util.hpp"
#include "editor/stage/project_files.hpp"

namespace tavik::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

class StageSite : public testing::StageTest {};

TEST_F(StageSite, DeleteNeedsBothProjectFiles) {
  put(proj() / "src" / "main.ts", "m");
  EXPECT_EQ(fails("qvx_project_delete", {{"dir", dir()}}), "这不像一个Tavik工程（缺 project.json），已拒绝删除");
  // The files are added one at a time, so each refusal names the first one still missing.
  put(proj() / "project.json", "{}");
  EXPECT_EQ(fails("qvx_project_delete", {{"dir", dir()}}), "这不像一个Tavik工程（缺 stage.json），已拒绝删除");
  fs::create_directories(proj() / "stage.json");  // a folder is no stage.json
  EXPECT_EQ(fails("qvx_project_delete", {{"dir", dir()}}), "这不像一个Tavik工程（缺 stage.json），已拒绝删除");
  // None of the three refusals may have started removing anything.
  EXPECT_TRUE(fs::exists(proj() / "src" / "main.ts"));
}

TEST_F(StageSite, DeleteRemovesTheFolderButNotWhatLinksPointAt) {
  make_project();
  put(env_.root() / "shared" / "keep.txt", "k");
  // Both kinds of link are planted, since a recursive delete that followed either one would reach
  // the shared folder.
  fs::create_directory_symlink(env_.root() / "shared", proj() / "linked");
  fs::create_symlink(env_.root() / "shared" / "keep.txt", proj() / "file-link");
  EXPECT_TRUE(ok("qvx_project_delete", {{"dir", dir()}}).is_null());
  EXPECT_FALSE(fs::exists(proj()));
  EXPECT_EQ(slurp(env_.root() / "shared" / "keep.txt"), "k");
  EXPECT_TRUE(fails("qvx_project_delete", {{"dir", dir()}}).starts_with("目录不存在："));
}

TEST_F(StageSite, DeleteRefusesProtectedFolders) {
  // Each protected folder, and a folder above it, made to look like a project.
  const fs::path home = env_.root() / "home";
  const fs::path program_dir = env_.root() / "app" / "bin";
  put(program_dir / "tavik-editor", "");
  // Passing the folders in replaces the machine's own, so the cases below can be filled with
  // project files freely.
  stage_project::ProtectedFolders protect{home, env_.app_dir(), program_dir / "tavik-editor"};
  // Parents count as well, because deleting one would take the protected folder with it; the
  // temporary root lies above all three.
  const fs::path cases[] = {home, env_.app_dir(), env_.app_dir().parent_path(), program_dir,
                            program_dir.parent_path(), env_.root()};
  for (const auto& folder : cases) {
    // With both project files present, the refusal can only come from the protection and not from
    // the check for a project.
    put(folder / "project.json", "{}");
    put(folder / "stage.json", "{}");
    try {
      stage_project::delete_project(folder.string(), protect);
      // Unlike an ASSERT, this records the failure and lets the loop go on to the remaining
      // folders.
      ADD_FAILURE() << "deleted " << folder;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "这个目录受保护，已拒绝删除：" + fs::canonical(folder).string());
    }
    EXPECT_TRUE(fs::exists(folder / "project.json")) << folder;
  }
  // The file-system root and the folders of this machine's own home, data and program.
  const auto real = stage_project::protected_folders();
  EXPECT_TRUE(stage_project::is_protected_folder("/", real));
  EXPECT_TRUE(stage_project::is_protected_folder(fs::canonical(env_.app_dir()), real));
  // `program` is optional and is dereferenced next.
  ASSERT_TRUE(real.program);
  EXPECT_TRUE(stage_project::is_protected_folder(real.program->parent_path(), real));
  // The counter-example: an ordinary folder beside the protected ones must not be caught, even
  // though it does not exist.
  EXPECT_FALSE(stage_project::is_protected_folder(fs::canonical(env_.root()) / "free", real));

  // Through the command: the application-data folder itself.
  put(env_.app_dir() / "project.json", "{}");
  put(env_.app_dir() / "stage.json", "{}");
  EXPECT_TRUE(fails("qvx_project_delete", {{"dir", env_.app_dir().string()}}).starts_with("这个目录受保护，已拒绝删除："));
  EXPECT_TRUE(fs::exists(env_.app_dir() / "project.json"));
}

TEST_F(StageSite, SiteReadDefaultBrokenAndExactWrite) {
  make_project();
  // No site.json exists yet, so this is the default document.
  EXPECT_EQ(raw("qvx_site_read", {{"dir", dir()}}), R"({"devices":{},"version":1})");
  // The irregular spacing shows that the file keeps the text as received, while the read below is
  // compared by value.
  const std::string text = "{\n  \"version\" : 1 ,\n\n  \"devices\": {\"a\": 1}   }\n";
  EXPECT_TRUE(ok("qvx_site_write", {{"dir", dir()}, {"site", text}}).is_null());
  EXPECT_EQ(slurp(proj() / "site.json"), text);
  EXPECT_EQ(ok("qvx_site_read", {{"dir", dir()}}), Json::parse(text));
  EXPECT_TRUE(fails("qvx_site_write", {{"dir", dir()}, {"site", "{nope"}}).starts_with("site.json 不合法："));
  // Invalid text is turned down before writing, so the previous file stays whole.
  EXPECT_EQ(slurp(proj() / "site.json"), text);
  // A broken site.json makes the read fail, unlike a missing one, which gives the default.
  put(proj() / "site.json", "{broken");
  const std::string err = fails("qvx_site_read", {{"dir", dir()}});
  EXPECT_TRUE(err.starts_with((fs::canonical(proj()) / "site.json").string() + " 不是合法 JSON：")) << err;
}

TEST_F(StageSite, DeviceChannelsFromDescriptionsAndTheBuiltInModel) {
  // `box` takes its channels from the built-in model, `pad` describes its own, and `none` asks for
  // zero. The last two have no id or an empty one and are left out of the result.
  make_project(R"({"schemaVersion":1,"devices":[
    {"id":"box","model":"velqo-io"},
    {"id":"pad","modules":["m1"],"inputs":{"count":4,"prefix":"btn","namePattern":"按钮{n}"}},
    {"id":"none","inputs":{"count":0}},
    {"model":"velqo-io"},
    {"id":"","model":"velqo-io"}
  ]})");
  const Json r = ok("qvx_device_channels", {{"dir", dir()}});
  std::vector<std::string> ids;
  for (const auto& [k, v] : r.items()) ids.push_back(k);
  EXPECT_EQ(ids, (std::vector<std::string>{"box", "none", "pad"}));
  // project.json lists no channels for `box`; all 32 come from the model. Numbering starts at 1,
  // so index 31 is `out32`.
  ASSERT_EQ(r["box"]["inputs"].size(), 32u);
  EXPECT_EQ(r["box"]["inputs"][0], Json({{"channel", "in1"}, {"name", "1"}, {"capabilities", {"edge"}}}));
  EXPECT_EQ(r["box"]["outputs"][31], Json({{"channel", "out32"}, {"name", "32"}, {"capabilities", {"onoff"}}}));
  EXPECT_EQ(r["box"]["modules"], Json::array());
  EXPECT_EQ(r["pad"]["modules"], Json({"m1"}));
  ASSERT_EQ(r["pad"]["inputs"].size(), 4u);
  // Index 3 is channel number 4: the prefix gives `btn4`, and `{n}` in the name pattern becomes 4.
  EXPECT_EQ(r["pad"]["inputs"][3]["channel"], "btn4");
  EXPECT_EQ(r["pad"]["inputs"][3]["name"], "按钮4");
  EXPECT_EQ(r["none"]["inputs"], Json::array());

  put(proj() / "project.json", "{broken");
  // An unreadable project.json yields no devices instead of an error.
  EXPECT_EQ(ok("qvx_device_channels", {{"dir", dir()}}), Json::object());
}

TEST(SerialPortList, FieldsAndOrder) {
  // Given out of order on purpose, with one nameless port to be dropped and one whose id is only
  // ":".
  const auto list = serial_port_list({{"/dev/ttyUSB1", "CH340", "1A86:7523"},
                                      {"/dev/ttyACM0", "/dev/ttyACM0", ":"},
                                      {"", "dropped", ":"},
                                      {"/dev/ttyUSB10", "FT232", "0403:6001"}});
  EXPECT_EQ(list.dump(),
            R"([{"port":"/dev/ttyACM0","name":"/dev/ttyACM0","deviceId":"","vid":"","pid":""},)"
            R"({"port":"/dev/ttyUSB1","name":"CH340","deviceId":"1A86:7523","vid":"1A86","pid":"7523"},)"
            R"({"port":"/dev/ttyUSB10","name":"FT232","deviceId":"0403:6001","vid":"0403","pid":"6001"}])");
  // The machine's own ports: a list (often empty here), never an error.
  Answer a = call("qvx_list_serial_ports", "{}");
  // Stops before the parse, which would throw on an error message that is not JSON.
  ASSERT_TRUE(a.ok()) << a.data;
  EXPECT_TRUE(nlohmann::json::parse(a.data).is_array());
}

}  // namespace
}  // namespace tavik::commands
