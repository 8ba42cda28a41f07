# Test code is compiled at less cost than the modules it tests, which keep
# their flags: under AddressSanitizer, UBSan's null, alignment and vptr checks
# on each member access in gtest's and the tests' own code doubled a test's
# compile time (the modules' code keeps every check); in the default and
# ThreadSanitizer builds, -O0, as tests are run, not timed (the benchmarks
# keep -O2, the modules their build's level). tests/CMakeLists.txt and the
# engine's tests (cmake/Skarvel.cmake) both take them from here.
set(KAVRO_TEST_COMPILE_OPTIONS)
if(KAVRO_SANITIZE)
  list(APPEND KAVRO_TEST_COMPILE_OPTIONS -fno-sanitize=null,alignment,vptr)
  if(KAVRO_FUZZ)
    # The locking annotations are checked on the modules; tests read a
    # component's guarded state once its threads have ended. clang 14 cannot
    # emit -fsanitize=function's checks in coroutines, which the tests drive.
    # Only the fuzz targets need the coverage counters, and only in the
    # modules: in test code they cost a fifth of its compile and slow every test.
    list(APPEND KAVRO_TEST_COMPILE_OPTIONS -Wno-thread-safety -fno-sanitize=function -fno-sanitize=fuzzer-no-link)
  endif()
else()
  list(APPEND KAVRO_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O0>)
endif()
# GCC 12 warns of designated initializers that leave members to their defaults,
# which is what the tests' option structs are for.
list(APPEND KAVRO_TEST_COMPILE_OPTIONS -Wno-missing-field-initializers)

# One static library per module: kavro_module(NAME SOURCES ... DEPS ...)
# builds kavro_<NAME> with src/ on its include path. Every module so sees all
# of src/; scripts/check_layering.py keeps its includes to the layers below it
# and its DEPS to the modules it includes.
function(kavro_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kavro_${name} STATIC ${M_SOURCES})
  target_include_directories(kavro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kavro_${name} PUBLIC ${M_DEPS})
  if(name IN_LIST KAVRO_FUZZ_COVERED)
    target_compile_options(kavro_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(KAVRO_UNITY)
    # At the end of the folder, once every source's own options are set.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kavro_unity_sources kavro_${name})")
  endif()
endfunction()

# A module's sources are compiled a few at a time, each group as one
# translation unit that includes them: the headers they share (Boost.Asio
# above all) are parsed, and their templates instantiated, once a group
# rather than once a file, which halves the modules' compile time. The group
# files name the sources relative to an include root of the target (src/,
# or the ROOT given: the engine's is the repository's), so that the cache
# keeps them across clones. Sources with options of their own and generated
# ones stay apart. Each file of a module so shares a scope with the others of
# its group: names local to a file must differ within a module.
#   kavro_unity_sources(TARGET [ROOT])
option(KAVRO_UNITY "Compile each module's sources in groups of a few, as one translation unit a group" ON)
# The clang presets (asan, tsan) take 16: at -O0 and -O1 parsing the shared
# headers is a larger share of a group's compile, and the multi-group modules
# compiled a fifth faster in groups of 16 than of 8.
set(KAVRO_UNITY_GROUP 8 CACHE STRING "At most this many sources in a module's group")
function(kavro_unity_sources target)
  set(root "${PROJECT_SOURCE_DIR}/src")
  if(ARGC GREATER 1)
    set(root "${ARGV1}")
  endif()
  get_target_property(sources ${target} SOURCES)
  # A source that another target of the folder compiles too stays apart: the
  # folder's sources are marked as included, for all of its targets at once.
  set(elsewhere)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(other IN LISTS targets)
    get_target_property(type ${other} TYPE)
    if(NOT other STREQUAL target AND NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
      get_target_property(other_sources ${other} SOURCES)
      list(APPEND elsewhere ${other_sources})
    endif()
  endforeach()
  set(grouped)
  foreach(src IN LISTS sources)
    get_source_file_property(own_options ${src} COMPILE_OPTIONS)
    if(src MATCHES "\\.cpp$" AND NOT IS_ABSOLUTE "${src}" AND NOT own_options AND NOT src IN_LIST elsewhere)
      list(APPEND grouped ${src})
    endif()
  endforeach()
  list(LENGTH grouped n)
  if(n LESS 2)
    return()
  endif()
  # Groups of even size: 9 sources at 8 a group make 5 and 4, not 8 and 1.
  math(EXPR groups "(${n} + ${KAVRO_UNITY_GROUP} - 1) / ${KAVRO_UNITY_GROUP}")
  set(i 0)
  foreach(g RANGE 1 ${groups})
    math(EXPR end "${n} * ${g} / ${groups}")
    set(content "// Made by cmake/Modules.cmake: one translation unit of ${target}'s sources.\n")
    while(i LESS end)
      list(GET grouped ${i} src)
      file(RELATIVE_PATH rel "${root}" "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR i "${i} + 1")
    endwhile()
    set(file "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${g}.cpp")
    file(CONFIGURE OUTPUT "${file}" CONTENT "${content}" @ONLY)
    target_sources(${target} PRIVATE "${file}")
  endforeach()
  set_source_files_properties(${grouped} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  # GCC warns of every file-local type that a coroutine's frame or a template
  # holds once the file is included rather than compiled on its own. And
  # GCC 12, where some coroutines share a translation unit, takes the frame
  # that Asio's awaitable allocates with its own operator new for one that
  # the global operator new allocated, and warns of its operator delete.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
  endif()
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

# In the clang build every test file, the relay's and the engine's, starts
# from one precompiled header of the outside headers they share
# (tests/support/common_headers.h, made in tests/CMakeLists.txt): parsing
# gtest and the standard library was half of each test file's compile. Its
# path is known here, before the engine's folders declare their tests.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KAVRO_TEST_PCH ${CMAKE_BINARY_DIR}/tests/common_headers.pch)
endif()
# A test file of a build that has the tests' precompiled header compiles
# with it. The compiler cache hashes the header's .sum (its text,
# preprocessed) in place of the header itself, which holds the clone's paths.
function(kavro_test_pch target)
  if(DEFINED KAVRO_TEST_PCH)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include-pch ${KAVRO_TEST_PCH}>")
    add_dependencies(${target} kavro_test_pch)
    if(CCACHE_PROGRAM)
      set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
        "env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;CCACHE_PCH_EXTSUM=1;${CMAKE_CXX_COMPILER_LAUNCHER}")
    endif()
  endif()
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
  kavro_test_pch(kavro_test_${name})
endfunction()

# A binary the tests start once a test or more (the test binaries, the
# sanitized builds' program) is linked for a quick start. At a fixed address
# it has none of the relocations that a position-independent one applies each
# time it starts: under ASan that was a quarter of a test process's start.
# Under ASan it also drops the sections it doesn't reach (see
# -ffunction-sections in CMakeLists.txt): a module's grouped sources are one
# object, which it would otherwise take whole.
function(kavro_started_often target)
  target_link_options(${target} PRIVATE -no-pie)
  if(KAVRO_SANITIZE)
    target_link_options(${target} PRIVATE LINKER:--gc-sections)
  endif()
endfunction()

# One test binary per module: kavro_test(NAME [UNSANITIZED] SOURCES ... DEPS ...)
# registers every GoogleTest case with CTest. An UNSANITIZED binary's cases
# all run in the default build only (the program's and the crash tests):
# the sanitized builds build it only when asked, and CTest doesn't list it
# there.
include(GoogleTest)
function(kavro_test name)
  cmake_parse_arguments(T "UNSANITIZED" "" "SOURCES;DEPS" ${ARGN})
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
  kavro_started_often(${name})
  kavro_runtime_paths(${name})
  kavro_test_pch(${name})
  if(T_UNSANITIZED AND (KAVRO_SANITIZE OR KAVRO_TSAN))
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  kavro_discover_tests(${name})
endfunction()

# Registers every GoogleTest case of a test binary with CTest. scripts/test.sh
# runs the ThreadSanitizer build's binaries itself, not through CTest: there
# a binary's tests are listed when CTest runs, rather than by starting each
# binary once after its link.
function(kavro_discover_tests name)
  set(discovery)
  if(KAVRO_TSAN)
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${discovery} PROPERTIES TIMEOUT 600)
endfunction()
