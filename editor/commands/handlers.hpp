#pragma once
// The bodies of the commands, one function a command, named as the command.
// Each is defined in the file of its family under editor/commands/ and named
// in its row of the command table (table.cpp); a command whose body is not
// built yet is declared here but has no definition and no handler in its row.
#include "editor/commands/command.hpp"

#include <memory>

namespace tavik::store {
class Pool;
}

namespace tavik::commands {

// The editor took its edit lock in the project of `pool`: it is given back
// there when SIGINT, SIGTERM or SIGHUP stops the editor (once for each project).
void note_lock_taken(const std::shared_ptr<store::Pool>& pool);
// The editor gave its lock in that project back: nothing to give back at a
// stop any more.
void note_lock_released(const store::Pool& pool);

}  // namespace tavik::commands

namespace tavik::commands::handlers {

// Elements
Reply load_elements(Args& args);
Reply save_element(Args& args);
Reply set_element_sound(Args& args);
Reply delete_element(Args& args);

// Placed objects
Reply load_instances(Args& args);
Reply save_instance(Args& args);
Reply delete_instance(Args& args);
Reply set_object_levels(Args& args);
Reply levels_of_object(Args& args);

// Frame models
Reply load_frames(Args& args);
Reply save_frames(Args& args);

// Resource import and asset list
Reply import_resource(Args& args);
Reply list_assets(Args& args);

// Resource access
Reply list_resources(Args& args);
Reply delete_resource(Args& args);
Reply resource_bytes(Args& args);
Reply resource_path(Args& args);

// Devices
Reply load_devices(Args& args);
Reply save_device(Args& args);
Reply save_device_site(Args& args);
Reply delete_device(Args& args);

// Levels
Reply load_canvases(Args& args);
Reply save_canvas(Args& args);
Reply save_level_meta(Args& args);
Reply reorder_levels(Args& args);
Reply delete_canvas(Args& args);

// Publish profiles
Reply load_profiles(Args& args);
Reply get_profile(Args& args);
Reply save_profile(Args& args);
Reply delete_profile(Args& args);

// Site and stage document
Reply load_site(Args& args);
Reply save_site(Args& args);
Reply load_stage(Args& args);
Reply save_stage(Args& args);

// Project information, revision and work kind
Reply project_info(Args& args);
Reply set_work_kind(Args& args);
Reply get_compatible_products(Args& args);
Reply set_compatible_products(Args& args);
Reply project_revision(Args& args);

// Project creation and opening
Reply new_project(Args& args);
Reply open_project(Args& args);
Reply project_root_dir(Args& args);

// MCP information and start at login
Reply mcp_info(Args& args);
Reply autostart_enabled(Args& args);
Reply set_autostart(Args& args);

// Screen pages
Reply screen_page_url(Args& args);
Reply open_screen_page(Args& args);
Reply ensure_screen_page(Args& args);
Reply screen_at(Args& args);
Reply reload_screen(Args& args);

// Firewall
Reply firewall_check(Args& args);
Reply firewall_allow(Args& args);

// Level text synchronisation
Reply save_to_md(Args& args);
Reply sync_md_now(Args& args);

// Edit lock
Reply set_editor_lock(Args& args);
Reply touch_editor_lock(Args& args);

// Project list and adoption
Reply list_projects(Args& args);
Reply sync_project_skill(Args& args);
Reply adopt_project(Args& args);
Reply forget_project(Args& args);

// Project and library transfer
Reply export_project(Args& args);
Reply import_project(Args& args);
Reply default_export_dir(Args& args);
Reply list_project_packages(Args& args);
Reply export_library(Args& args);
Reply import_library(Args& args);
Reply export_device_library(Args& args);

// Rule list and screen state
Reply list_rules(Args& args);
Reply set_screen_state(Args& args);
Reply screen_state(Args& args);
Reply open_screen(Args& args);

// Content packs and artifact publishing
Reply export_content_pack(Args& args);
Reply publish(Args& args);
Reply list_publish_versions(Args& args);
Reply delete_publish_version(Args& args);

// Live play
Reply play(Args& args);
Reply play_stop(Args& args);
Reply play_status(Args& args);

// Tile probes
Reply probe_tiles(Args& args);
Reply probe_device_tiles(Args& args);

// Simulation play
Reply sim_play(Args& args);
Reply sim_play_live(Args& args);
Reply sim_step(Args& args);
Reply sim_play_status(Args& args);

// Tile simulator
Reply sim_start(Args& args);
Reply sim_stop(Args& args);
Reply sim_status(Args& args);

// Log, application information and run marker
Reply app_log(Args& args);
Reply app_info(Args& args);
Reply reveal_path(Args& args);
Reply run_marker_write(Args& args);
Reply run_marker_read(Args& args);
Reply run_marker_clear(Args& args);
Reply run_marker_take(Args& args);

// Resource check and diagnostics
Reply check_resources(Args& args);
Reply relink_resource(Args& args);
Reply net_selfcheck(Args& args);
Reply save_project_as(Args& args);

// Self-update
Reply app_update_state(Args& args);
Reply app_update_check(Args& args);
Reply app_update_install(Args& args);
Reply app_update_skip(Args& args);
Reply app_update_set_endpoint(Args& args);

// Stage project files
Reply qvx_project_open(Args& args);
Reply qvx_project_create(Args& args);
Reply qvx_project_save(Args& args);
Reply qvx_project_save_as(Args& args);
Reply qvx_project_tree(Args& args);
Reply qvx_project_import_asset(Args& args);
Reply qvx_project_delete_asset(Args& args);
Reply qvx_asset_hashes(Args& args);
Reply qvx_content_write(Args& args);
Reply qvx_project_sync_sdk(Args& args);
Reply qvx_stage_mcp_info(Args& args);

// Work records
Reply qvx_work_read(Args& args);
Reply qvx_work_write(Args& args);
Reply qvx_work_summary(Args& args);
Reply qvx_work_cover(Args& args);
Reply qvx_work_rename(Args& args);
Reply qvx_set_work_cover(Args& args);
Reply qvx_recent_export(Args& args);

// Skills and AI tools
Reply qvx_skill_info(Args& args);
Reply qvx_skill_sync(Args& args);
Reply qvx_open_in_ai_tool(Args& args);
Reply qvx_ai_tool_get(Args& args);
Reply qvx_ai_tool_set(Args& args);

// Windows, browser and player
Reply qvx_open_external(Args& args);
Reply qvx_open_game_window(Args& args);
Reply qvx_open_url_in_browser(Args& args);
Reply qvx_present_project(Args& args);
Reply qvx_app_info(Args& args);
Reply qvx_player_latest(Args& args);
Reply qvx_player_probe(Args& args);
Reply qvx_open_url_external(Args& args);
Reply qvx_reveal_path(Args& args);

// Stage publish, quit, close guard and recovery
Reply qvx_publish(Args& args);
Reply qvx_app_quit(Args& args);
Reply qvx_set_close_guard(Args& args);
Reply qvx_project_autosave(Args& args);
Reply qvx_project_recovery(Args& args);
Reply qvx_project_clear_recovery(Args& args);

// Stage file access and validation
Reply qvx_file_read(Args& args);
Reply qvx_file_write(Args& args);
Reply qvx_project_stamp(Args& args);
Reply qvx_validate(Args& args);

// Preview, runtime and dependencies
Reply qvx_preview_info(Args& args);
Reply qvx_project_npm_install(Args& args);
Reply qvx_preview_restart(Args& args);
Reply qvx_runtime_info(Args& args);
Reply qvx_project_deps_status(Args& args);
Reply qvx_project_deps_ensure(Args& args);
Reply qvx_project_deps_log(Args& args);
Reply qvx_install_cancel(Args& args);

// Stage publish versions
Reply qvx_publish_versions(Args& args);
Reply qvx_publish_rollback(Args& args);
Reply qvx_publish_delete(Args& args);

// Stage site, serial ports and project deletion
Reply qvx_project_delete(Args& args);
Reply qvx_list_serial_ports(Args& args);
Reply qvx_site_read(Args& args);
Reply qvx_site_write(Args& args);
Reply qvx_device_channels(Args& args);

// I/O test
Reply qvx_io_open(Args& args);
Reply qvx_io_close(Args& args);
Reply qvx_io_state(Args& args);
Reply qvx_io_set(Args& args);
Reply qvx_io_all_off(Args& args);
}  // namespace tavik::commands::handlers
