#pragma once
// Adoption of an existing project folder as a stop signal reaches it.
#include <filesystem>
#include <functional>
#include <string_view>

#include "engine/engine/project/project.hpp"

namespace tavik::project {

// How a stop signal reaches an adoption (each optional).
struct AdoptStops {
  // Throws the stop's failure once a stop was asked: called between steps.
  std::function<void()> check;
  // True once a stop was asked: asked now and then while the backup is
  // written and while a backup found there is read.
  std::function<bool()> asked;
  // Runs the step that changes the project (the backup put in place, the
  // database opened and its tables brought up to date) unless a stop was
  // asked (then throws as check); a stop asked meanwhile waits for it, and
  // the adoption goes on to its end after it.
  std::function<void(const std::function<void()>&)> commit;
};

// adopt_project (project.hpp), its steps checked through `stops`.
//
// Everything in the folder (the backup, the database it is copied from and
// SQLite's files beside both, project.json, the skill files) is reached
// through the folder held open once it was looked at: a folder exchanged
// meanwhile is never read. One adoption of a folder at a time: another one
// at work on it is waited for (said at once on standard error, naming its
// process; a stop ends the wait). The backup is written under a staged
// name of this process (fsx::staged_name), read back whole, and only then
// put in place as data.sqlite.before-adopt.bak: a backup stands at that name
// only once it is whole. One that is there already is kept when it reads
// whole; one that reads as an empty database (an older adoption stopped
// while it wrote it) is made again; one SQLite finds damaged, or with a
// journal or log beside it that holds writes not in it, refuses the
// adoption ("工程库备份读不完整，没有接入工程：{backup}（{what}）；…") and is
// left as it is. What a killed adoption staged (a file under its staged
// name, with SQLite's files beside it) is removed by the next one; anything
// else at such a name stays, named. The copy is made a few pages a step: a
// stop ends it within a step.
// A stop before the commit removes the staged backup, and the adoption
// fails with the stop's failure; a failed adoption takes back the backup it
// put in place.
AdoptOutcome adopt_project(const std::filesystem::path& dir, const AdoptStops& stops);

// For tests: called with each step an adoption reaches: "adopt-backup" (the
// backup about to be written under its staged name), "adopt-backed-up" (the
// staged backup whole, not yet in place), "adopt-opened" (the backup in
// place and the database opened).
void set_adopt_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace tavik::project
