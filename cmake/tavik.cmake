# Each library folder holds its sources as *.cpp and its tests as *_test.cpp.
# A library collects every source of its folder (recursively; DIR names
# another folder than the current one); its tests are gathered into one of a
# few shared test executables, named by SUITE.

function(tavik_library NAME)
  cmake_parse_arguments(ARG "" "SUITE;DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS
       "${ARG_DIR}/*.cpp")
  set(_src "")
  set(_tests "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    elseif(f MATCHES "/testdata/")
    else()
      list(APPEND _src ${f})
    endif()
  endforeach()
  if(_src)
    add_library(${NAME} STATIC ${_src})
    target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    # A folder with no sources yet is a header-only (interface) library.
    add_library(${NAME} INTERFACE)
    target_include_directories(${NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${NAME} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
  if(TAVIK_TESTS AND _tests)
    if(NOT ARG_SUITE)
      set(ARG_SUITE engine)
    endif()
    set_property(GLOBAL APPEND PROPERTY TAVIK_SUITE_${ARG_SUITE}_SOURCES ${_tests})
    set_property(GLOBAL APPEND PROPERTY TAVIK_SUITE_${ARG_SUITE}_LIBS ${NAME})
    set_property(GLOBAL APPEND PROPERTY TAVIK_SUITES ${ARG_SUITE})
  endif()
endfunction()

# Extra sources or libraries for a suite (for example an executable's own code).
function(tavik_suite_add SUITE)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TAVIK_SUITE_${SUITE}_SOURCES ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TAVIK_SUITE_${SUITE}_LIBS ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY TAVIK_SUITES ${SUITE})
endfunction()

# The test files all include gtest, gmock and nlohmann-json, whose parsing is
# most of their compile time, so the test executables are unity builds: the
# test files of one folder are compiled together, in translation units of at
# most TAVIK_TEST_UNITY_BATCH files. Names at file scope (anonymous namespaces,
# static helpers, using-declarations) must therefore differ between the test
# files of a folder. A test file that cannot share a translation unit says so
# with a line "// tavik: no-unity" at its top (read when CMake configures).
set(TAVIK_TEST_UNITY_BATCH 8 CACHE STRING
    "Test files a translation unit of the test executables (0: one each)")

function(_tavik_test_unity TARGET)
  get_target_property(_src ${TARGET} SOURCES)
  set(_folders "")
  foreach(f IN LISTS _src)
    file(STRINGS "${f}" _opt_out LIMIT_COUNT 1 LIMIT_INPUT 2000 REGEX "^// tavik: no-unity")
    if(_opt_out)
      continue()
    endif()
    get_filename_component(_dir "${f}" DIRECTORY)
    file(RELATIVE_PATH _dir "${PROJECT_SOURCE_DIR}" "${_dir}")
    string(MAKE_C_IDENTIFIER "${_dir}" _id)
    list(APPEND _folders ${_id})
    list(APPEND _files_${_id} "${f}")
  endforeach()
  list(REMOVE_DUPLICATES _folders)
  foreach(_id IN LISTS _folders)
    # Spread the folder's files evenly over as few units as the batch size allows.
    list(SORT _files_${_id})
    list(LENGTH _files_${_id} _n)
    if(_n LESS 2)
      continue()
    endif()
    math(EXPR _units "(${_n} + ${TAVIK_TEST_UNITY_BATCH} - 1) / ${TAVIK_TEST_UNITY_BATCH}")
    set(_i 0)
    foreach(f IN LISTS _files_${_id})
      math(EXPR _unit "${_i} * ${_units} / ${_n}")
      file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${f}")
      string(APPEND _unit_${_id}_${_unit} "#include \"${_rel}\"\n")
      set_source_files_properties("${f}" PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR _i "${_i} + 1")
    endforeach()
    # The units include their files by paths relative to the source folder
    # (on every include path), so neither a unit nor what the preprocessor
    # makes of it names the checkout: a second checkout's build finds the
    # objects of the first in the compiler cache.
    math(EXPR _last "${_units} - 1")
    foreach(_unit RANGE ${_last})
      set(_out "${CMAKE_CURRENT_BINARY_DIR}/unity/${TARGET}_${_id}_${_unit}.cpp")
      file(CONFIGURE OUTPUT "${_out}" CONTENT "${_unit_${_id}_${_unit}}" @ONLY)
      target_sources(${TARGET} PRIVATE "${_out}")
    endforeach()
  endforeach()
  # GCC takes the merged files for headers and would warn about every test
  # fixture kept in an anonymous namespace.
  target_compile_options(${TARGET} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

function(tavik_finish_tests)
  get_property(_suites GLOBAL PROPERTY TAVIK_SUITES)
  if(NOT _suites)
    return()
  endif()
  list(REMOVE_DUPLICATES _suites)
  foreach(s IN LISTS _suites)
    get_property(_src GLOBAL PROPERTY TAVIK_SUITE_${s}_SOURCES)
    get_property(_libs GLOBAL PROPERTY TAVIK_SUITE_${s}_LIBS)
    list(REMOVE_DUPLICATES _libs)
    add_executable(${s}_tests ${_src})
    if(TAVIK_TEST_UNITY_BATCH GREATER 0)
      _tavik_test_unity(${s}_tests)
    endif()
    # The test code itself is built without optimisation in Debug builds (it is
    # compiled far more often than it runs); the libraries under test keep the
    # build's flags.
    target_compile_options(${s}_tests PRIVATE $<$<CONFIG:Debug>:-O0>)
    # Linked at a fixed address: a position-independent test program spends
    # most of its start (a second and more under the sanitizers) relocating
    # itself, and tests start it again for every child process they run.
    target_link_options(${s}_tests PRIVATE -no-pie)
    target_link_libraries(${s}_tests PRIVATE ${_libs} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${s}_tests PRIVATE
      TAVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TAVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # A long suite runs as several processes (GoogleTest's shards), so that
    # ctest spreads it over the machine's cores and no one process runs
    # long enough to meet the time limit on a busy machine.
    get_property(_shards GLOBAL PROPERTY TAVIK_SUITE_${s}_SHARDS)
    if(NOT _shards)
      set(_shards 1)
    endif()
    set(_env "SDL_AUDIODRIVER=dummy;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    if(_shards EQUAL 1)
      add_test(NAME ${s} COMMAND ${s}_tests --gtest_brief=1)
      set_tests_properties(${s} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT 1800)
    else()
      math(EXPR _last "${_shards} - 1")
      foreach(_i RANGE ${_last})
        add_test(NAME ${s}-${_i} COMMAND ${s}_tests --gtest_brief=1)
        set_tests_properties(${s}-${_i} PROPERTIES
          ENVIRONMENT "${_env};GTEST_TOTAL_SHARDS=${_shards};GTEST_SHARD_INDEX=${_i}"
          TIMEOUT 1800)
      endforeach()
    endif()
  endforeach()
endfunction()

# Runs a suite as N shards (see tavik_finish_tests).
function(tavik_suite_shards SUITE N)
  set_property(GLOBAL PROPERTY TAVIK_SUITE_${SUITE}_SHARDS ${N})
endfunction()
