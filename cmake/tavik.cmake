# Each library folder holds its sources as *.cpp and its tests as *_test.cpp.
# A library collects every source of its folder (recursively); its tests are
# gathered into one of a few shared test executables, named by SUITE.

function(tavik_library NAME)
  cmake_parse_arguments(ARG "" "SUITE" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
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
    target_link_libraries(${s}_tests PRIVATE ${_libs} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${s}_tests PRIVATE
      TAVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TAVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${s} COMMAND ${s}_tests --gtest_brief=1)
    set_tests_properties(${s} PROPERTIES
      ENVIRONMENT "SDL_AUDIODRIVER=dummy;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
      TIMEOUT 1800)
  endforeach()
endfunction()
