# Folder-change notification through inotify, on a thread of its own.
list(APPEND PLATFORM_SOURCES src/notify.cpp)
list(APPEND PLATFORM_TESTS src/notify_test.cpp)
