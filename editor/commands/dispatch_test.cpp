/*
 * Drives the command dispatcher at three depths. The table tests read names, task flags and
 * handlers straight from the command table; the argument tests feed raw request bodies through
 * Args and compare either the converted value or the whole error message; the remaining tests send
 * requests through invoke or call and inspect the resulting Answer. Argument failures share one
 * frame, which names the key and the command before the reason, and err builds it for the
 * conversion table. Task commands answer on another thread, so their test waits on promises, while
 * the other tests look at results directly.
 */
#include "editor/commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <set>
#include <thread>
#include <variant>

#include "editor/commands/command.hpp"
#include "editor/commands/table.hpp"

namespace tavik::commands {
namespace {

// ---- the command table ----

const std::vector<std::string_view> kExpectedOrder = {
    "load_elements", "load_instances", "save_element", "set_element_sound", "save_instance",
    "delete_instance", "set_object_levels", "levels_of_object", "delete_element", "load_frames",
    "save_frames", "import_resource", "list_assets", "list_resources", "delete_resource", "resource_bytes",
    "resource_path", "load_devices", "save_device", "save_device_site", "delete_device", "load_canvases",
    "save_canvas", "save_level_meta", "reorder_levels", "delete_canvas", "load_profiles", "get_profile",
    "save_profile", "delete_profile", "load_site", "save_site", "load_stage", "save_stage", "project_info",
    "set_work_kind", "get_compatible_products", "set_compatible_products", "new_project", "open_project",
    "project_root_dir", "project_revision", "mcp_info", "autostart_enabled", "set_autostart",
    "screen_page_url", "open_screen_page", "ensure_screen_page", "screen_at", "reload_screen",
    "firewall_check", "firewall_allow", "save_to_md", "sync_md_now", "set_editor_lock", "touch_editor_lock",
    "list_projects", "sync_project_skill", "adopt_project", "forget_project", "export_project",
    "import_project", "default_export_dir", "list_project_packages", "list_rules", "set_screen_state",
    "screen_state", "open_screen", "export_library", "import_library", "export_device_library",
    "export_content_pack", "publish", "list_publish_versions", "delete_publish_version", "play", "play_stop",
    "play_status", "probe_tiles", "probe_device_tiles", "sim_play", "sim_play_live", "sim_step",
    "sim_play_status", "sim_start", "sim_stop", "sim_status", "app_log", "app_info", "reveal_path",
    "run_marker_write", "run_marker_read", "run_marker_clear", "run_marker_take", "check_resources",
    "relink_resource", "net_selfcheck", "save_project_as", "app_update_state", "app_update_check",
    "app_update_install", "app_update_skip", "app_update_set_endpoint", "qvx_project_open",
    "qvx_project_create", "qvx_project_save", "qvx_project_save_as", "qvx_project_tree",
    "qvx_project_import_asset", "qvx_project_delete_asset", "qvx_asset_hashes", "qvx_content_write",
    "qvx_project_sync_sdk", "qvx_stage_mcp_info", "qvx_work_read", "qvx_work_write", "qvx_work_summary",
    "qvx_skill_info", "qvx_skill_sync", "qvx_work_cover", "qvx_open_external", "qvx_open_game_window",
    "qvx_open_url_in_browser", "qvx_present_project", "qvx_app_info", "qvx_player_latest", "qvx_work_rename",
    "qvx_set_work_cover", "qvx_player_probe", "qvx_open_url_external", "qvx_open_in_ai_tool",
    "qvx_ai_tool_get", "qvx_ai_tool_set", "qvx_recent_export", "qvx_reveal_path", "qvx_publish",
    "qvx_app_quit", "qvx_set_close_guard", "qvx_project_autosave", "qvx_project_recovery",
    "qvx_project_clear_recovery", "qvx_preview_info", "qvx_file_read", "qvx_file_write", "qvx_project_stamp",
    "qvx_validate", "qvx_project_npm_install", "qvx_preview_restart", "qvx_runtime_info",
    "qvx_project_deps_status", "qvx_project_deps_ensure", "qvx_project_deps_log", "qvx_install_cancel",
    "qvx_publish_versions", "qvx_publish_rollback", "qvx_publish_delete", "qvx_project_delete",
    "qvx_list_serial_ports", "qvx_site_read", "qvx_site_write", "qvx_device_channels", "qvx_io_open",
    "qvx_io_close", "qvx_io_state", "qvx_io_set", "qvx_io_all_off",
};

// The table is a contract on both content and order, so a command that is added, moved or renamed
// needs the same edit in kExpectedOrder. The size is asserted first, which turns a miscount into a
// short failure instead of two long printed lists.
TEST(CommandTable, AllNamesInMatchingOrder) {
  auto names = command_names();
  ASSERT_EQ(names.size(), 166u);
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), kExpectedOrder);
  // The set collapses repeats. A name entered twice in both the table and kExpectedOrder would
  // pass the comparison above, but would leave fewer than 166 distinct names here.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 166u);
}

// Names are gathered in table order, so the expected list depends on order as well as membership.
// Marking another command as a task fails here until it is listed at its table position.
TEST(CommandTable, FiveCommandsRunAsTasks) {
  std::vector<std::string_view> tasks;
  for (auto n : command_names())
    if (runs_as_task(n)) tasks.push_back(n);
  // The dependency install runs off the calling thread so that
  // qvx_install_cancel can reach it; a resource's file is read off the
  // window's thread.
  EXPECT_EQ(tasks, (std::vector<std::string_view>{"resource_bytes", "app_update_check", "app_update_install",
                                                  "qvx_player_latest", "qvx_project_deps_ensure"}));
}

// The name is streamed into the failure because the loop would otherwise not tell which row holds
// the null handler.
TEST(CommandTable, EveryRowHasABody) {
  for (const auto& c : command_table()) EXPECT_NE(c.handler, nullptr) << c.name;
}

// The near misses cover changed case, a space on either side, one letter too few, one too many,
// and the empty name. None of them may be trimmed, case-folded or matched by prefix.
TEST(CommandTable, NamesMatchOnlyByExactBytes) {
  for (std::string_view name : {"Load_elements", "LOAD_ELEMENTS", "load_elements ", " load_elements", "load_element",
                                "load_elementss", ""}) {
    // For an unknown name invoke reports false and leaves the callback uncalled, so a caller that
    // waits for an answer has to look at the return value first.
    bool answered = false;
    EXPECT_FALSE(invoke(std::string(name), Body::json("{}"), [&](Answer) { answered = true; })) << name;
    EXPECT_FALSE(answered);
    // Through call the same refusal becomes an Error answer that repeats the name byte for byte.
    // The name with a leading space therefore gives two spaces after "Command", and so does the
    // empty name.
    Answer a = call(name);
    EXPECT_EQ(a.kind, Answer::Kind::Error);
    EXPECT_EQ(a.data, "Command " + std::string(name) + " not found");
  }
}

// ---- argument extraction ----

struct Pt {
  // The schema makes this key required, so the zero never stands in for a missing x: an empty
  // object is an error instead.
  std::uint32_t x = 0;
  std::optional<std::string> label;
};

}  // namespace
}  // namespace tavik::commands

// An explicit specialization has to be declared in a namespace that encloses its template, which
// tavik::commands does not do for tavik::json. That is why both namespaces are closed here and
// opened again afterwards. It must also come before take, whose get<Pt> needs it.
template <>
struct tavik::json::Schema<tavik::commands::Pt> {
  // This text appears word for word in the errors, as in "expected struct Pt with 2 elements".
  static constexpr const char* name = "struct Pt";
  static auto fields() {
    using tavik::commands::Pt;
    // The order here also defines the array form: [2,"a"] sets x to 2 and label to "a". Since
    // label is optional, [2] is accepted, while [] lacks x and fails with length 0, and a third
    // item fails with length 3.
    return json::fields(json::req("x", &Pt::x), json::opt("label", &Pt::label));
  }
};

namespace tavik::commands {
namespace {

// Table rows are plain data and cannot carry a template argument, so each row holds one of these
// tags and take maps it to the matching get<> call.
enum class T { Text, OptText, U32, U64, U8, F32, Bool, TextList, Pair, Json, Record };

// The value taken as text, or the whole error message.
std::string take(const Body& body, T type, std::string_view key) {
  // The command name is fixed because err writes the same cmd_x into the expected message; the two
  // must change together.
  Args a("cmd_x", body);
  try {
    // Each enumerator has a case that returns, and there is no default, so a compiler can warn
    // when a new tag is left out.
    switch (type) {
      case T::Text: return a.get<std::string>(key);
      // The marker keeps an unset optional apart from an empty string, which would otherwise both
      // print as nothing.
      case T::OptText: return a.get<std::optional<std::string>>(key).value_or("<none>");
      case T::U32: return std::to_string(a.get<std::uint32_t>(key));
      case T::U64: return std::to_string(a.get<std::uint64_t>(key));
      case T::U8: return std::to_string(a.get<std::uint8_t>(key));
      case T::F32: {
        float f = a.get<float>(key);
        // std::to_string would print six decimals, so the exact value 1 gets a short form. The row
        // {"g":1} uses it to show that a JSON integer is accepted where a float is wanted.
        return f == 1.0f ? "1.0f" : std::to_string(f);
      }
      case T::Bool: return a.get<bool>(key) ? "true" : "false";
      case T::TextList: {
        std::string out;
        // A semicolon after each item keeps the boundaries visible: ["a","b"] becomes "a;b;" and
        // an empty list becomes an empty string.
        for (const auto& s : a.get<std::vector<std::string>>(key)) out += s + ";";
        return out;
      }
      case T::Pair: {
        auto p = a.get<std::pair<std::uint32_t, std::uint32_t>>(key);
        return std::to_string(p.first) + "," + std::to_string(p.second);
      }
      // nlohmann::json keeps object keys sorted, so {"b":1,"a":[true]} is dumped with a before b
      // and the expected text follows that order.
      case T::Json: return a.get<nlohmann::json>(key).dump();
      case T::Record: {
        auto p = a.get<Pt>(key);
        return std::to_string(p.x) + "/" + p.label.value_or("<none>");
      }
    }
  } catch (const ArgError& e) {
    // Only ArgError is turned into text. Any other exception leaves take and fails the test, so a
    // conversion that throws the wrong type cannot pass as a match.
    return e.message();
  }
  return "?";
}

// The body is raw JSON text rather than a parsed value, so repeated keys, the spelling 1e2 and a
// completely empty body reach the parser as written. The expected text is a std::string because
// err assembles it at run time.
struct ArgCase {
  const char* body;
  T type;
  const char* key;
  std::string expected;
};

// Supplies the fixed frame so that rows state only the reason. For key n and reason R the result
// is "invalid args `n` for command `cmd_x`: R".
std::string err(std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `cmd_x`: " + std::string(reason);
}

// The rows separate two kinds of refusal. A wrong JSON kind is an "invalid type", while an integer
// outside the target's range is an "invalid value": 256 for u8 is the latter, 1.5 for u32 the
// former. The spelling 1e2 counts as floating point and is refused although it equals 100. Null
// and a missing key both leave an optional unset, but for a Json argument null is a value and only
// the missing key is an error.
TEST(Arguments, ConversionTable) {
  const ArgCase cases[] = {
      {R"({"name":"a","zzz":1})", T::Text, "name", "a"},  // extra keys ignored
      {R"({})", T::Text, "name", err("name", "command cmd_x missing required key name")},
      {R"({"name":null})", T::Text, "name", err("name", "invalid type: null, expected a string")},
      {R"({"name":null})", T::OptText, "name", "<none>"},
      {R"({})", T::OptText, "name", "<none>"},
      {R"({"name":"x"})", T::OptText, "name", "x"},
      {R"({"name":5})", T::OptText, "name", err("name", "invalid type: integer `5`, expected a string")},
      {R"({"name":"a","name":"b"})", T::Text, "name", "b"},  // a repeated key keeps its last value
      {R"({"n":-1})", T::U32, "n", err("n", "invalid value: integer `-1`, expected u32")},
      {R"({"n":4294967296})", T::U32, "n", err("n", "invalid value: integer `4294967296`, expected u32")},
      {R"({"n":1.5})", T::U32, "n", err("n", "invalid type: floating point `1.5`, expected u32")},
      {R"({"n":1e2})", T::U32, "n", err("n", "invalid type: floating point `100.0`, expected u32")},
      {R"({"n":"7"})", T::U32, "n", err("n", "invalid type: string \"7\", expected u32")},
      {R"({"n":0})", T::U32, "n", "0"},
      {R"({"n":4294967295})", T::U32, "n", "4294967295"},
      {R"({"n":256})", T::U8, "n", err("n", "invalid value: integer `256`, expected u8")},
      {R"({"n":18446744073709551615})", T::U64, "n", "18446744073709551615"},
      {R"({"n":-3})", T::U64, "n", err("n", "invalid value: integer `-3`, expected u64")},
      {R"({"g":1})", T::F32, "g", "1.0f"},
      {R"({"g":"1"})", T::F32, "g", err("g", "invalid type: string \"1\", expected f32")},
      {R"({"b":true})", T::Bool, "b", "true"},
      {R"({"b":1})", T::Bool, "b", err("b", "invalid type: integer `1`, expected a boolean")},
      {R"({"b":"true"})", T::Bool, "b", err("b", "invalid type: string \"true\", expected a boolean")},
      {R"({"l":["a","b"]})", T::TextList, "l", "a;b;"},
      {R"({"l":[]})", T::TextList, "l", ""},
      {R"({"l":"a"})", T::TextList, "l", err("l", "invalid type: string \"a\", expected a sequence")},
      {R"({"l":["a",2]})", T::TextList, "l", err("l", "invalid type: integer `2`, expected a string")},
      {R"({"p":[3,4]})", T::Pair, "p", "3,4"},
      {R"({"p":[3]})", T::Pair, "p", err("p", "invalid length 1, expected a tuple of size 2")},
      {R"({"p":[3,4,5]})", T::Pair, "p", err("p", "invalid length 3, expected a tuple of size 2")},
      {R"({"p":{"a":1}})", T::Pair, "p", err("p", "invalid type: map, expected a tuple of size 2")},
      {R"({"p":[3,-4]})", T::Pair, "p", err("p", "invalid value: integer `-4`, expected u32")},
      {R"({"v":null})", T::Json, "v", "null"},
      {R"({"v":{"b":1,"a":[true]}})", T::Json, "v", R"({"a":[true],"b":1})"},
      {R"({})", T::Json, "v", err("v", "command cmd_x missing required key v")},
      {R"({"r":{"x":2,"other":1}})", T::Record, "r", "2/<none>"},
      {R"({"r":{"x":2,"label":null}})", T::Record, "r", "2/<none>"},
      {R"({"r":[2,"a"]})", T::Record, "r", "2/a"},
      {R"({"r":[2]})", T::Record, "r", "2/<none>"},
      {R"({"r":{}})", T::Record, "r", err("r", "missing field `x`")},
      {R"({"r":[]})", T::Record, "r", err("r", "invalid length 0, expected struct Pt with 2 elements")},
      {R"({"r":[2,"a",3]})", T::Record, "r", err("r", "invalid length 3, expected struct Pt with 2 elements")},
      {R"({"r":"s"})", T::Record, "r", err("r", "invalid type: string \"s\", expected struct Pt")},
      {R"([1,2])", T::Text, "name", err("name", "command cmd_x missing required key name")},  // no keys
      {R"("name")", T::OptText, "name", "<none>"},
      {"", T::OptText, "name", "<none>"},
  };
  // Expectations do not stop the loop, so one run reports all failing rows, each with its body and
  // key.
  for (const auto& c : cases)
    EXPECT_EQ(take(Body::json(c.body), c.type, c.key), c.expected) << c.body << " key " << c.key;
}

TEST(Arguments, BytesBodyAndBrokenJsonFailEveryArgument) {
  EXPECT_EQ(take(Body::bytes("{\"name\":\"a\"}"), T::OptText, "name"),
            err("name", "command cmd_x expected a value for key name but the IPC call used a bytes payload"));
  // The body breaks off after a complete name entry. Even so the value "a" is not returned,
  // because the whole body has to parse before a key is read.
  const std::string broken = take(Body::json(R"({"name":"a",)"), T::Text, "name");
  // rfind with position 0 can match only at the start, so this is a prefix test. The parser's own
  // wording after the frame is left open, and the next check merely requires that some follows.
  EXPECT_EQ(broken.rfind(err("name", ""), 0), 0u) << broken;
  EXPECT_GT(broken.size(), err("name", "").size());
}

TEST(Arguments, FirstMissingArgumentIsNamedAndTheBodyDoesNotRun) {
  // save_instance takes id, objectId, ... in that order; both of the first
  // two are missing. No current project is needed: nothing is opened.
  Answer a = call("save_instance", R"({"posX":1})");
  // objectId is missing as well, so naming id alone shows that reading stops at the first argument
  // that fails.
  EXPECT_EQ(a.kind, Answer::Kind::Error);
  EXPECT_EQ(a.data, "invalid args `id` for command `save_instance`: command save_instance missing required key id");
  a = call("load_instances", "{}");
  EXPECT_EQ(a.data,
            "invalid args `canvasId` for command `load_instances`: command load_instances missing required key canvasId");
  // The same command and key now fail for the payload's form rather than for the missing key, so
  // the two causes stay distinguishable to the caller.
  a = call("load_instances", Body::bytes("x"));
  EXPECT_EQ(a.data,
            "invalid args `canvasId` for command `load_instances`: command load_instances expected a value for key "
            "canvasId but the IPC call used a bytes payload");
}

// ---- task commands ----

TEST(TaskCommands, AnswerFromAWorkerAfterTheDispatcherReturned) {
  // Taken before the requests so that the thread each callback ran on can be compared with it.
  const auto caller = std::this_thread::get_id();
  // The callbacks hold these promises by reference, so both must outlive them; the loop below
  // waits on each one before the test ends. A promise accepts one value only, so a second answer
  // to the same request would throw.
  std::promise<std::pair<std::thread::id, Answer>> first, second;
  // An ill-typed argument is reported by the task itself; nothing reaches the network.
  EXPECT_TRUE(invoke("app_update_check", Body::json(R"({"force":"yes"})"),
                     [&](Answer a) { first.set_value({std::this_thread::get_id(), std::move(a)}); }));
  // Sent without waiting for the first, so two requests for the same task command may overlap and
  // each still has to get its own answer.
  EXPECT_TRUE(invoke("app_update_check", Body::json(R"({"force":"yes"})"),
                     [&](Answer a) { second.set_value({std::this_thread::get_id(), std::move(a)}); }));
  for (auto* p : {&first, &second}) {
    auto [thread, answer] = p->get_future().get();
    // invoke has returned true by now, which means only that the name was accepted; the bad
    // argument shows up later, in the answer.
    EXPECT_NE(thread, caller);
    EXPECT_EQ(answer.kind, Answer::Kind::Error);
    EXPECT_EQ(answer.data.rfind("invalid args `force` for command `app_update_check`: ", 0), 0u) << answer.data;
  }
}

TEST(Replies, ValueFormsAndTexts) {
  EXPECT_EQ(Reply::null().data, "null");
  EXPECT_EQ(Reply::value(nlohmann::json{{"b", 1}, {"a", "中"}}).data, R"({"a":"中","b":1})");
  EXPECT_EQ(Reply::string("a\"b\n").data, R"("a\"b\n")");
  EXPECT_EQ(Reply::strings({"x", "y"}).data, R"(["x","y"])");
  EXPECT_EQ(Reply::strings({}).data, "[]");
  // The length is passed explicitly because the content starts with a zero byte, where a plain C
  // string would end at once.
  EXPECT_EQ(Reply::bytes(std::string("\0\1", 2)).kind, Reply::Kind::Bytes);
}

}  // namespace
}  // namespace tavik::commands
