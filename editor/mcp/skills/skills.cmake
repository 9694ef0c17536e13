# The skill pack's ten texts, packed into tavik_editor_mcp at build time
# (skill_pack_data.cpp), in the order they are installed.
set(_skill_root "${CMAKE_CURRENT_SOURCE_DIR}/skills/tavik-content")
set(_skill_files
  SKILL.md skill.json references/sdk.md references/project.md references/prefab.md
  references/assets.md references/examples.md references/workflow.md references/mcp.md
  references/hardware.md)
set(_skill_deps "")
foreach(f IN LISTS _skill_files)
  list(APPEND _skill_deps "${_skill_root}/${f}")
endforeach()
string(REPLACE ";" "|" _skill_arg "${_skill_files}")
set(_skill_cpp "${CMAKE_CURRENT_BINARY_DIR}/skill_pack_data.cpp")
add_custom_command(OUTPUT ${_skill_cpp}
  COMMAND ${CMAKE_COMMAND} "-DROOT=${_skill_root}" "-DFILES=${_skill_arg}" "-DOUT=${_skill_cpp}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/skills/pack.cmake"
  DEPENDS ${_skill_deps} "${CMAKE_CURRENT_SOURCE_DIR}/skills/pack.cmake"
  COMMENT "Packing the skill pack"
  VERBATIM)
target_sources(tavik_editor_mcp PRIVATE ${_skill_cpp})
