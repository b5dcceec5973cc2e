# Shared build settings: warnings, sanitizers and the test helper.

add_library(zendra_warnings INTERFACE)
target_compile_options(zendra_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(ZENDRA_WERROR)
  target_compile_options(zendra_warnings INTERFACE -Werror)
endif()
if((ZENDRA_SANITIZE OR ZENDRA_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Sanitizer instrumentation makes GCC's flow analysis report uninitialised
  # reads that cannot happen (inside std::optional and Asio); the plain build
  # keeps the warning.
  add_compile_options(-Wno-maybe-uninitialized)
endif()

if(ZENDRA_SANITIZE AND ZENDRA_TSAN)
  message(FATAL_ERROR "ZENDRA_SANITIZE and ZENDRA_TSAN cannot be combined")
endif()
if(ZENDRA_SANITIZE)
  # No vptr check: WebKit's JavaScriptCore is built without RTTI and calls the
  # desktop program's own (instrumented) copies of libstdc++'s inline
  # shared_ptr code, which the check then takes for a bad dynamic type.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZENDRA_TSAN)
  # ThreadSanitizer does not model standalone fences; Asio's fenced blocks
  # are turned off so its hand-offs are seen through its mutexes instead.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Asio's reference counts pair a release decrement with an acquire fence,
  # which ThreadSanitizer does not model (false races on executor and strand
  # objects); without std::atomic Asio counts with TSan-visible atomics.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_link_options(-fsanitize=thread)
endif()

include(GoogleTest)

# zendra_test(NAME name SOURCES ... LIBS ... [LABELS ...] [PROPERTIES ...])
# One GoogleTest executable; its cases are discovered when ctest runs, so
# a sanitizer build does not execute tests at build time.
#
# The fuzz configuration builds no unit tests, and the ThreadSanitizer
# configuration only those labelled "tsan": each of those builds compiles just
# what its tests need (the target zendra_stage).
add_custom_target(zendra_stage)

function(zendra_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main zendra_warnings)
  if(ZENDRA_FUZZ OR (ZENDRA_TSAN AND NOT "tsan" IN_LIST T_LABELS))
    # Defined (others may refer to it) but neither built nor registered.
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  add_dependencies(zendra_stage ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props} ${T_PROPERTIES})
endfunction()

# zendra_fuzz(NAME name SOURCES ... LIBS ... [SMOKE_SECONDS n])
# A libFuzzer target, built only with ZENDRA_FUZZ (clang). Its ctest entry
# is a bounded smoke run; longer runs are done by hand.
function(zendra_fuzz)
  cmake_parse_arguments(F "" "NAME;SMOKE_SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ZENDRA_FUZZ)
    return()
  endif()
  if(NOT F_SMOKE_SECONDS)
    if(DEFINED ENV{FUZZ_SECONDS})
      set(F_SMOKE_SECONDS $ENV{FUZZ_SECONDS})
    else()
      set(F_SMOKE_SECONDS 15)
    endif()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  add_dependencies(zendra_stage ${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  add_test(NAME ${F_NAME}.smoke
    COMMAND ${F_NAME} -max_total_time=${F_SMOKE_SECONDS} -rss_limit_mb=2048 -timeout=10)
  set_tests_properties(${F_NAME}.smoke PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

if(ZENDRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZENDRA_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  # Every library is instrumented for coverage; only fuzz targets link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # clang 14 cannot emit UBSan's function-type check in coroutine frames
  # ("Cannot represent a difference across sections"); the rest of UBSan stays.
  add_compile_options(-fno-sanitize=function)
endif()

# zendra_component(NAME name AREAS a b=c ...)
# A component made of areas: each area folder under src/ that has a
# CMakeLists.txt defines the library <name>_<area> (or <name>_<c> for an entry
# "folder=c"); the component's own target <name> links every area present.
# Areas are built and tested apart, so work on one does not break another's
# build.
function(zendra_component)
  cmake_parse_arguments(C "" "NAME" "AREAS" ${ARGN})
  add_library(${C_NAME} INTERFACE)
  target_include_directories(${C_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  foreach(entry ${C_AREAS})
    if(entry MATCHES "^([^=]+)=(.+)$")
      set(folder ${CMAKE_MATCH_1})
      set(suffix ${CMAKE_MATCH_2})
    else()
      set(folder ${entry})
      set(suffix ${entry})
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/CMakeLists.txt)
      add_subdirectory(src/${folder} area_${suffix})
      target_link_libraries(${C_NAME} INTERFACE ${C_NAME}_${suffix})
    endif()
  endforeach()
endfunction()
