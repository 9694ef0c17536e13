// Moving projects and the personal library between machines (project
// packages, library files and device files) and saving a project as a copy.
// The work is done in editor/transfer; the bodies read their arguments and
// shape the replies.
#include "editor/commands/handlers.hpp"
#include "editor/commands/record.hpp"
#include "editor/transfer/library_file.hpp"
#include "editor/transfer/package.hpp"
#include "editor/transfer/save_as.hpp"
#include "editor/workspace/dto.hpp"
#include "editor/workspace/project.hpp"
#include "engine/app/cmd/cmd.hpp"
#include "engine/engine/store/lock.hpp"
#include "engine/engine/store/sql.hpp"
#include "engine/engine/store/store.hpp"

namespace tavik::commands::handlers {

Reply export_project(Args& args) {
  auto target = args.get<std::optional<std::string>>("target");
  auto assets = args.get<std::string>("assetsJson");
  return Reply::string(lib::export_project(target, assets));
}

Reply import_project(Args& args) {
  auto src = args.get<std::string>("src");
  return Reply::json_text(lib::serialize_project_import(lib::import_project(src)));
}

Reply default_export_dir(Args& args) { return Reply::string(lib::default_export_dir()); }

Reply list_project_packages(Args& args) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : lib::list_project_packages()) Record(w).text("path", e.path).text("name", e.name).text("kind", e.kind).end();
  w.end_array();
  return Reply::json_text(w.take());
}

Reply export_library(Args& args) {
  auto target = args.get<std::optional<std::string>>("target");
  auto assets = args.get<std::string>("assetsJson");
  return Reply::string(lib::export_library(target, assets));
}

Reply import_library(Args& args) {
  auto src = args.get<std::string>("src");
  return Reply::json_text(lib::serialize_library_import(lib::import_library(src)));
}

Reply export_device_library(Args& args) {
  auto target = args.get<std::optional<std::string>>("target");
  auto device_id = args.get<std::optional<std::string>>("deviceId");
  return Reply::string(lib::export_device_library(target, device_id));
}

Reply save_project_as(Args& args) {
  auto target = args.get<std::string>("targetDir");
  // The editor's edit lock moves with it: given back in the project it
  // leaves (nobody else could give it back), taken in the copy when it held
  // it, so its edit rights go on there. The copy gets no lock rows of its own.
  std::shared_ptr<store::Pool> original;
  std::optional<std::string> token;  // of the editor's take, while it holds the lock
  try {
    original = lib::project_library();
    token = store::editor_lock_token(*original, cmd::editor_lock_owner());
  } catch (const std::exception&) {
  }
  const bool held = token.has_value();
  const auto saved = lib::save_project_as(target);
  if (original) {
    try {
      store::release_editor_lock(*original, cmd::editor_lock_owner());
    } catch (const Error& e) {
      // Another program keeps the project busy: the editor's lock is given
      // back once it is free (that lock, not one the editor takes there again).
      if (e.kind() == ErrorKind::database_busy && token)
        cmd::give_back_when_free(original->path(), cmd::editor_lock_owner(), *token, "另存");
    } catch (const std::exception&) {
    }
    note_lock_released(*original);
  }
  if (held) {
    try {
      auto copy = lib::project_library();
      if (!store::take_editor_lock(*copy, cmd::editor_lock_owner())) note_lock_taken(copy);
    } catch (const std::exception&) {
      // The copy is saved; the edit rights are taken again when editing starts.
    }
  }
  json::Writer w;
  Record(w).text("dir", saved.dir).text("name", saved.name).text("path", saved.path).end();
  return Reply::json_text(w.take());
}

}  // namespace tavik::commands::handlers
