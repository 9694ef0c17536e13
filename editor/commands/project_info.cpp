// The current project: which one it is, its revision and edit lock, its work
// kind and its compatible products (project meta values).
#include <fmt/format.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "editor/commands/handlers.hpp"
#include "editor/commands/record.hpp"
#include "editor/workspace/app_data.hpp"
#include "editor/workspace/dto.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/compile/compile.hpp"
#include "engine/engine/project/project.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::handlers {

namespace {
// Answers which project is current and what state it is in, and keeps its work kind and product
// list as meta values in the project library. project_revision tolerates failing store reads and
// fills in defaults, while the other handlers let such errors end the command. The product list is
// stored under this key as JSON text, written by set_compatible_products and checked again by
// get_compatible_products.
constexpr const char* kProductsKey = "compatible_products";
}

// Path and name come from the current-project record, but the kind is read from the library, so
// this needs the library open too.
Reply project_info(Args& args) {
  const auto current = lib::current_project();
  auto pool = lib::project_library();
  const std::string kind = lib::work_kind(*pool);
  return Reply::json_text(lib::serialize_project_info(lib::project_info(current.path, current.name, kind)));
}

Reply project_revision(Args& args) {
  auto pool = lib::project_library();
  std::uint64_t revision = 0;
  std::string last_writer;
  store::LockState lock;
  // Each read has its own try, so one that fails leaves its default and the others still reach the
  // reply: a failed revision read gives 0 next to a valid lock state.
  try {
    revision = store::revision(*pool);
  } catch (const std::exception&) {
  }
  try {
    last_writer = store::get_meta(*pool, "last_writer").value_or("");
  } catch (const std::exception&) {
  }
  try {
    lock = store::lock_state(*pool);
  } catch (const std::exception&) {
    lock = store::LockState{};
  }
  const std::string mine = cmd::editor_lock_owner();
  const std::string owner = lock.owner.value_or("");
  // The largest int64 is sent as 0; other ages pass unchanged, so 310 stays 310.
  const std::int64_t age = lock.age_secs == std::numeric_limits<std::int64_t>::max() ? 0 : lock.age_secs;

  json::Writer w;
  // lockMine also asks for an owner to be present, because owner is "" when nobody holds the lock.
  Record(w)
      .u64("revision", revision)
      .text("lastWriter", last_writer)
      .strings("rebuiltLevels", compile::last_rebuilt_levels(pool->path()))
      .boolean("locked", lock.owner.has_value())
      .text("lockOwner", owner)
      .boolean("lockMine", lock.owner.has_value() && owner == mine)
      .boolean("lockStale", lock.stale)
      .i64("lockAgeSecs", age)
      .end();
  return Reply::json_text(w.take());
}

Reply set_work_kind(Args& args) {
  auto kind = args.get<std::string>("kind");
  const std::string k(text::trim(kind));
  bool known = false;
  // The trimmed text must equal a known kind exactly, case included: "  show " is stored as
  // "show", " Show" is refused as "Show". Refusal comes before the library is opened.
  for (auto candidate : project::kKinds) known = known || candidate == k;
  if (!known) throw Error(fmt::format("未知作品类型：{}", k));
  auto pool = lib::project_library();
  store::set_meta(*pool, lib::kWorkKindKey, k);
  return Reply::null();
}

// A missing value, text that is not JSON and JSON that is not an array all answer an empty list.
Reply get_compatible_products(Args& args) {
  auto pool = lib::project_library();
  std::vector<std::string> out;
  if (auto stored = store::get_meta(*pool, kProductsKey)) {
    auto v = json::parse_generic(*stored);
    if (v.is_array()) {
      for (const auto& item : v) {
        if (!item.is_string()) {
          // One item that is not a string discards the whole list: ["a",1] answers [], not ["a"].
          out.clear();
          break;
        }
        out.push_back(item.get<std::string>());
      }
    }
  }
  return Reply::strings(out);
}

Reply set_compatible_products(Args& args) {
  auto products = args.get<std::vector<std::string>>("products");
  auto pool = lib::project_library();
  // The reply builder serves as the serializer here, so the stored text is a JSON array with order
  // and duplicates kept.
  store::set_meta(*pool, kProductsKey, Reply::strings(products).data);
  return Reply::null();
}

}  // namespace tavik::commands::handlers
