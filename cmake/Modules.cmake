# One static library per module: kavro_module(NAME SOURCES ... DEPS ...)
# builds kavro_<NAME> with src/ on its include path. Every module so sees all
# of src/; scripts/check_layering.py keeps its includes to the layers below it
# and its DEPS to the modules it includes.
function(kavro_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kavro_${name} STATIC ${M_SOURCES})
  target_include_directories(kavro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kavro_${name} PUBLIC ${M_DEPS})
endfunction()

# Tests and benchmarks find the source tree and the programs they run from
# paths relative to their own executable's folder (tests/support/paths.h): an
# absolute path in a compile line would give each clone of the tree objects
# of its own in the compiler cache. kavro_runtime_paths(TARGET [MACRO PROGRAM]...)
# defines KAVRO_SOURCE_REL, KAVRO_BINARY_REL (the relay) and each MACRO as the
# path of PROGRAM's file, all relative to the folder TARGET is built in, and
# makes TARGET depend on the programs.
function(kavro_runtime_paths target)
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" src)
  file(REAL_PATH "${CMAKE_CURRENT_BINARY_DIR}" bin)
  file(RELATIVE_PATH rel "${bin}" "${src}")
  set(here "${CMAKE_CURRENT_BINARY_DIR}")
  target_compile_definitions(${target} PRIVATE KAVRO_SOURCE_REL="${rel}"
    KAVRO_BINARY_REL="$<PATH:RELATIVE_PATH,$<TARGET_FILE:kavro-relay>,${here}>")
  set(programs ${ARGN})
  while(programs)
    list(POP_FRONT programs macro program)
    target_compile_definitions(${target} PRIVATE ${macro}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${here}>")
    add_dependencies(${target} ${program})
  endwhile()
endfunction()

# Test support files (tests/support/NAME.cpp) are compiled once each, as a
# small library, instead of once in every test binary that lists them:
# kavro_test_support(NAME DEPS ...) declares one; a kavro_test that lists
# support/NAME.cpp then links it.
function(kavro_test_support name)
  cmake_parse_arguments(S "" "" "DEPS" ${ARGN})
  add_library(kavro_test_${name} STATIC ${PROJECT_SOURCE_DIR}/tests/support/${name}.cpp)
  target_include_directories(kavro_test_${name} PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(kavro_test_${name} PUBLIC ${S_DEPS} GTest::gtest)
  kavro_runtime_paths(kavro_test_${name})
endfunction()

# One test binary per module: kavro_test(NAME SOURCES ... DEPS ...)
# registers every GoogleTest case with CTest.
include(GoogleTest)
function(kavro_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  set(own)
  set(support)
  foreach(src IN LISTS T_SOURCES)
    set(lib "")
    if(src MATCHES "^support/([a-z_0-9]+)\\.cpp$")
      set(lib kavro_test_${CMAKE_MATCH_1})
    endif()
    if(lib AND TARGET ${lib})
      list(APPEND support ${lib})
    else()
      list(APPEND own ${src})
    endif()
  endforeach()
  add_executable(${name} ${own})
  # The support libraries first, so that the modules after them resolve what they use.
  target_link_libraries(${name} PRIVATE ${support} ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  kavro_runtime_paths(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
