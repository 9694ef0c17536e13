#pragma once
// New stage projects from the built-in templates "vite-ts" and "blank" or
// from a template folder shipped with the editor.
#include <filesystem>
#include <string>
#include <string_view>

namespace tavik::stage_project {

// The last component of the folder path ("新建工程" when it has none).
std::string project_name_of(const std::filesystem::path& dir);

// The fixed `project.json` text of "vite-ts" for a project name.
std::string vite_project_json(std::string_view name);

// Writes the stage layout of a template folder that brings none: one game
// object sized by the first screen of project.json (1920 × 1080 without
// one; a missing height 720). Throws the read error of project.json.
void stage_from_project(const std::filesystem::path& root);

// Fills an empty (or new) folder from the template, writes the work record
// and prepares the editor's files. Throws Error with the user-facing text.
void create_project(std::string_view dir, std::string_view template_name);

}  // namespace tavik::stage_project
