# The search engine's targets. The engine knows nothing of the relay: its
# libraries put the repository root (for "skarvel-common/...",
# "skarvel/src/<area>/...") and the public include root skarvel/include on
# their own include path, and the relay reaches them only through the
# `skarvel` facade (skarvel/CMakeLists.txt), which links them PRIVATE and so
# exports neither. scripts/check_layering.py keeps each library's includes to
# what its DEPS name and keeps every kavro module out of them.

# skarvel_module(NAME SOURCES ... DEPS ...) builds the static skarvel_<NAME>.
function(skarvel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(skarvel_${name} STATIC ${M_SOURCES})
  target_include_directories(skarvel_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/skarvel/include)
  target_link_libraries(skarvel_${name} PUBLIC ${M_DEPS})
  # Scores are f32 in a fixed order of operations: a fused multiply-add would
  # change them, and the block bounds computed from them, by machine.
  target_compile_options(skarvel_${name} PRIVATE -ffp-contract=off)
  # Every engine library decodes file bytes, which the fuzz targets feed it.
  if(KAVRO_FUZZ)
    target_compile_options(skarvel_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  # In groups, as the relay's modules are (cmake/Modules.cmake), named from the repository root.
  if(KAVRO_UNITY)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kavro_unity_sources skarvel_${name} \"${PROJECT_SOURCE_DIR}\")")
  endif()
endfunction()

# An engine test-support source (skarvel/tests/support/NAME.cpp) compiled
# once, as a small library skarvel_test_NAME, rather than once in every test
# binary that needs it: skarvel_test_support(NAME DEPS ...); a test names it
# in its DEPS.
function(skarvel_test_support name)
  if(NOT KAVRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(S "" "" "DEPS" ${ARGN})
  add_library(skarvel_test_${name} STATIC ${PROJECT_SOURCE_DIR}/skarvel/tests/support/${name}.cpp)
  target_include_directories(skarvel_test_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(skarvel_test_${name} PUBLIC ${S_DEPS} GTest::gtest)
  target_compile_options(skarvel_test_${name} PRIVATE ${KAVRO_TEST_COMPILE_OPTIONS})
  kavro_test_pch(skarvel_test_${name})
endfunction()

# One test binary per engine library: skarvel_test(NAME SOURCES ... DEPS ...
# [SUPPORT name...]). It gets the tests' cheaper flags
# (KAVRO_TEST_COMPILE_OPTIONS) and their precompiled header, lands in
# <build>/tests/ beside the relay's tests (scripts/test.sh runs the
# ThreadSanitizer build's binaries from there), and finds the source tree at run time from KAVRO_SOURCE_REL, a path
# relative to that folder (tests/support/paths.h), so no compile line holds
# an absolute path. SUPPORT names test-support libraries of tests/support
# that link no relay module (python_script, process). TSAN_SOURCES, of a
# binary that the ThreadSanitizer build runs only some tests of (by the
# filters of scripts/test.sh, which fails a pattern that runs no test), are
# the files of those tests: that build compiles only these.
function(skarvel_test name)
  if(NOT KAVRO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;TSAN_SOURCES;DEPS;SUPPORT" ${ARGN})
  foreach(src IN LISTS T_TSAN_SOURCES)
    if(NOT src IN_LIST T_SOURCES)
      message(FATAL_ERROR "skarvel_test(${name}): TSAN_SOURCES names ${src}, which SOURCES doesn't")
    endif()
  endforeach()
  if(KAVRO_TSAN AND T_TSAN_SOURCES)
    set(T_SOURCES ${T_TSAN_SOURCES})
  endif()
  add_executable(${name} ${T_SOURCES})
  set(support)
  foreach(s IN LISTS T_SUPPORT)
    list(APPEND support kavro_test_${s})
  endforeach()
  target_link_libraries(${name} PRIVATE ${support} ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KAVRO_TEST_COMPILE_OPTIONS})
  set(out "${CMAKE_BINARY_DIR}/tests")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${out}")
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" src)
  file(REAL_PATH "${CMAKE_BINARY_DIR}" bin)
  file(RELATIVE_PATH rel "${bin}/tests" "${src}")
  # The relay binary is never started by an engine test, but paths.h names it.
  target_compile_definitions(${name} PRIVATE KAVRO_SOURCE_REL="${rel}" KAVRO_BINARY_REL="")
  kavro_started_often(${name})
  kavro_test_pch(${name})
  kavro_discover_tests(${name})
endfunction()

# skarvel_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target over engine
# libraries only, made as the relay's are (fuzz/CMakeLists.txt); call it from
# there. Its seed corpus is fuzz/corpus/<NAME without _fuzz>/.
function(skarvel_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  kavro_fuzz(${name} SOURCES ${F_SOURCES} DEPS ${F_DEPS})
endfunction()
