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

# One test binary per module: kavro_test(NAME SOURCES ... DEPS ...)
# registers every GoogleTest case with CTest.
include(GoogleTest)
function(kavro_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KAVRO_BINARY="$<TARGET_FILE:kavro-relay>"
    KAVRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
