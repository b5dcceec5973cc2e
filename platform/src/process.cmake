# Detached launch, and finding and ending processes by executable path.
list(APPEND PLATFORM_SOURCES src/process.cpp)
list(APPEND PLATFORM_TESTS src/process_test.cpp)

# The program the process tests launch, and the scenarios that run inside a
# private PID namespace (started by process_test.cpp, not by ctest itself).
add_executable(platform_process_helper src/process_test_helper.cpp)
target_link_libraries(platform_process_helper PRIVATE zendra_warnings)
add_executable(platform_process_pidns_test src/process_pidns_test.cpp)
target_link_libraries(platform_process_pidns_test PRIVATE platform GTest::gtest GTest::gtest_main zendra_warnings)
set_source_files_properties(src/process_test.cpp PROPERTIES COMPILE_DEFINITIONS
  "ZENDRA_PROCESS_HELPER=\"$<TARGET_FILE:platform_process_helper>\";ZENDRA_PROCESS_PIDNS_TEST=\"$<TARGET_FILE:platform_process_pidns_test>\"")
cmake_language(DEFER CALL add_dependencies platform_test platform_process_helper platform_process_pidns_test)
