# Replays every file of fuzz/corpus/<name>/ through the target of
# fuzz/<name>_fuzz.cpp in the plain and the sanitized build, so that a
# fixed finding stays fixed without clang or libFuzzer. Included from
# tests/CMakeLists.txt. Each target's entry point is renamed so that all of
# them link into one test program.
file(GLOB velvo_fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(velvo_fuzz_table "")
foreach(src ${velvo_fuzz_sources})
  get_filename_component(file ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${file})
  set_source_files_properties(${src} PROPERTIES
    COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=velvo_fuzz_${name})
  string(APPEND velvo_fuzz_table "VELVO_FUZZ_TARGET(${name})\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fuzz_replay/fuzz_targets.inc
  CONTENT "${velvo_fuzz_table}")

add_executable(test_fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/replay_test.cpp ${velvo_fuzz_sources})
velvo_warnings(test_fuzz_replay)
target_include_directories(test_fuzz_replay PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/fuzz_replay)
target_link_libraries(test_fuzz_replay PRIVATE velvo GTest::gtest_main)
target_compile_definitions(test_fuzz_replay PRIVATE
  VELVO_FUZZ_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus")
gtest_discover_tests(test_fuzz_replay DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS fuzz)
