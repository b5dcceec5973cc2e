list(APPEND PLATFORM_SOURCES src/files.cpp)
list(APPEND PLATFORM_TESTS src/files_test.cpp)
