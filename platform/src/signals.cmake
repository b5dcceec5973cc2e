# Waiting for SIGINT and SIGTERM through a signalfd.
list(APPEND PLATFORM_SOURCES src/signals.cpp)
list(APPEND PLATFORM_TESTS src/signals_test.cpp)
# The test awaits the descriptor with Asio, as the broker's main does.
cmake_language(DEFER CALL target_link_libraries platform_test PRIVATE Boost::headers)
