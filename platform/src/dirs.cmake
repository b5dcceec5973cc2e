# Per-user folders and private temporary folders.
list(APPEND PLATFORM_SOURCES src/dirs.cpp)
list(APPEND PLATFORM_TESTS src/dirs_test.cpp)
