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
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit UBSan's function-type check in coroutine frames
    # ("Cannot represent a difference across sections"); the rest of UBSan stays.
    add_compile_options(-fno-sanitize=function)
  endif()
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
# The target zendra_stage is what a sanitizer or fuzz stage builds: every
# registered test and fuzz target and the programs the tests launch (each
# test that launches one adds it). The fuzz configuration registers no unit
# tests, and the ThreadSanitizer configuration only those labelled "tsan", so
# each of those builds compiles just what its tests need.
add_custom_target(zendra_stage)

# The test programs' own files are built at ZENDRA_TEST_OPTIMIZATION; the
# libraries they test keep the build's. With GCC outside the sanitizer
# builds it is -Og: -O2 costs those files about a third more compile time,
# for code that is the tests' and not the broker's, and its flow warnings
# misfire in them (a false array-bounds report inside std::string once
# GoogleTest comes precompiled). Empty: the build's own optimisation.
set(zendra_test_optimization_default "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT ZENDRA_SANITIZE AND NOT ZENDRA_TSAN)
  set(zendra_test_optimization_default -Og)
endif()
set(ZENDRA_TEST_OPTIMIZATION "${zendra_test_optimization_default}" CACHE STRING
  "Optimisation options of the test programs' own files (empty: the build's)")

function(zendra_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main zendra_warnings)
  if(ZENDRA_TEST_OPTIMIZATION)
    target_compile_options(${T_NAME} PRIVATE ${ZENDRA_TEST_OPTIMIZATION})
  endif()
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
endif()

# zendra_component(NAME name AREAS a b=c ...)
# A component made of areas: each area folder under src/ defines, in its
# CMakeLists.txt, the library <name>_<area> (or <name>_<c> for an entry
# "folder=c"); the component's own target <name> links every area. An area
# that is listed but missing, or that does not define its library, stops the
# configuration: a build that silently leaves out part of the broker would
# pass its tests and ship without it.
#
# Include folders follow one rule: a component's public headers are in
# <component>/include/<component>/ and are included as <component/...>; every
# area library of the component carries that folder as a PUBLIC include
# folder, given here. Private headers stay beside their .cpp and are included
# by quoted paths relative to the including file.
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
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/CMakeLists.txt)
      message(FATAL_ERROR "${C_NAME}: area '${folder}' has no src/${folder}/CMakeLists.txt")
    endif()
    add_subdirectory(src/${folder} area_${suffix})
    if(NOT TARGET ${C_NAME}_${suffix})
      message(FATAL_ERROR "${C_NAME}: src/${folder}/CMakeLists.txt does not define the library ${C_NAME}_${suffix}")
    endif()
    get_target_property(area_type ${C_NAME}_${suffix} TYPE)
    if(area_type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${C_NAME}_${suffix} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    else()
      target_include_directories(${C_NAME}_${suffix} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    target_link_libraries(${C_NAME} INTERFACE ${C_NAME}_${suffix})
  endforeach()
endfunction()

# Precompiled Asio and Beast headers. About one file in three includes Asio,
# whose headers cost more to parse than most of our files cost to compile.
# Two precompiled headers are made per build folder, one for libraries
# (-fPIC) and one for programs (-fPIE), since a precompiled header is only
# used with the code-generation flags it was made with. zendra_apply_pch,
# called once every target exists, gives the matching one to every file that
# includes Asio or Beast, directly or through our own headers; other files
# are compiled as they are (a header forced into a file that does not need it
# costs time and can change what the compiler warns about). A header made
# with other settings than the file that uses it is reported
# (-Winvalid-pch) and, with warnings as errors, stops the build, so a
# mismatch never goes unseen; targets whose libraries bring compile options
# of their own (GTK's -pthread) are therefore left out. Which files include
# Asio is read when CMake configures; a file that starts including it later
# compiles without the header until the next configuration. spdlog is
# included by one file only (common's logging) and is left out.
#
# Test programs get GoogleTest precompiled as well: nearly every test file
# includes it, and its header costs about two seconds of parsing each time.
# A test program whose files include only GoogleTest gets a header of
# GoogleTest alone; one with files that include Asio gets one of both, used
# by each of its files that includes either (a program takes one
# precompiled header for all its files).
option(ZENDRA_PCH "Precompile the Asio, Beast and GoogleTest headers" ON)
set(zendra_pch_headers <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)
set(zendra_pch_test_headers <gtest/gtest.h>)
set(zendra_pch_pattern_asio "<boost/(asio|beast)[/.>]")
set(zendra_pch_pattern_gtest "<gtest/")

# Where our quoted includes are found: the components' public and private
# folders, the broker's cross-area tests and the benchmarks.
set(zendra_pch_roots)
foreach(component common platform lumo zendra app context)
  list(APPEND zendra_pch_roots ${PROJECT_SOURCE_DIR}/${component}/include ${PROJECT_SOURCE_DIR}/${component}/src)
endforeach()
list(APPEND zendra_pch_roots ${PROJECT_SOURCE_DIR}/zendra/tests ${PROJECT_SOURCE_DIR}/bench)

# zendra_pch_wanted(file kind out): ON when the file includes the headers of
# kind "asio" (Asio or Beast) or "gtest", itself or through one of our
# headers. Memoised per file and kind.
function(zendra_pch_wanted file kind out)
  set(key "zendra_pch_${kind}_${file}")
  get_property(known GLOBAL PROPERTY "${key}" SET)
  if(known)
    get_property(answer GLOBAL PROPERTY "${key}")
    set(${out} ${answer} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "${key}" OFF)  # cuts include cycles
  set(answer OFF)
  if(EXISTS ${file})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    get_filename_component(here ${file} DIRECTORY)
    foreach(line ${includes})
      if(line MATCHES "${zendra_pch_pattern_${kind}}")
        set(answer ON)
        break()
      endif()
      if(NOT line MATCHES "\"([^\"]+)\"")
        continue()
      endif()
      set(name ${CMAKE_MATCH_1})
      foreach(root ${here} ${zendra_pch_roots})
        if(EXISTS ${root}/${name} AND NOT IS_DIRECTORY ${root}/${name})
          get_filename_component(found ${root}/${name} REALPATH)
          zendra_pch_wanted(${found} ${kind} sub)
          if(sub)
            set(answer ON)
          endif()
          break()
        endif()
      endforeach()
      if(answer)
        break()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY "${key}" ${answer})
  set(${out} ${answer} PARENT_SCOPE)
endfunction()

# zendra_pch_foreign_flags(target out): ON when a library in the target's
# link closure brings compile options of its own (GTK's -pthread defines
# _REENTRANT, for one); such a target would not match the precompiled header.
function(zendra_pch_foreign_flags target out)
  set(seen ${target})
  set(queue ${target})
  set(answer OFF)
  while(queue AND NOT answer)
    list(POP_FRONT queue item)
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      # Definitions (GTest's -DGTEST_HAS_PTHREAD=1) do not touch Asio; any
      # other option may.
      get_target_property(options ${item} INTERFACE_COMPILE_OPTIONS)
      foreach(option ${options})
        if(NOT option MATCHES "^-D" AND NOT option MATCHES "-NOTFOUND$")
          set(answer ON)
        endif()
      endforeach()
      if(answer)
        break()
      endif()
    endif()
    get_target_property(type ${item} TYPE)
    set(links)
    if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${item} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link ${links})
      if(link MATCHES "^\\$<LINK_ONLY:(.+)>$")
        continue()  # linked, never compiled against
      endif()
      if(TARGET ${link})
        if(NOT link IN_LIST seen)
          list(APPEND seen ${link})
          list(APPEND queue ${link})
        endif()
      elseif(link MATCHES "::")
        # An imported target of another folder (pkg-config's are local to
        # the folder that looked them up): its options are unknown here.
        set(answer ON)
      endif()
    endforeach()
  endwhile()
  set(${out} ${answer} PARENT_SCOPE)
endfunction()

function(zendra_pch_collect dir out)
  get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zendra_pch_collect(${sub} below)
    list(APPEND here ${below})
  endforeach()
  set(${out} ${here} PARENT_SCOPE)
endfunction()

# zendra_pch_target(kind options out): the target that carries the
# precompiled header of one kind ("library", "program", "test" or
# "test_asio"), made with the given optimisation options, made on first use.
function(zendra_pch_target kind options out)
  string(REPLACE "-" "" suffix "${options}")
  string(REPLACE ";" "_" suffix "${suffix}")
  set(pch zendra_pch_${kind})
  if(suffix)
    set(pch ${pch}_${suffix})
  endif()
  set(${out} ${pch} PARENT_SCOPE)
  if(TARGET ${pch})
    return()
  endif()
  add_library(${pch} OBJECT ${PROJECT_BINARY_DIR}/zendra_pch.cpp)
  target_link_libraries(${pch} PRIVATE zendra_warnings)
  target_compile_options(${pch} PRIVATE ${options})
  if(NOT kind STREQUAL "library")
    # The programs' copies are made with -fPIE, as the programs' files are.
    set_target_properties(${pch} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${pch} PRIVATE -fPIE)
  endif()
  if(NOT kind STREQUAL "test")
    target_link_libraries(${pch} PRIVATE Boost::headers)
    target_precompile_headers(${pch} PRIVATE ${zendra_pch_headers})
  endif()
  if(kind MATCHES "^test")
    # GoogleTest's settings (GTEST_HAS_PTHREAD) come with its target, as they
    # do to the tests.
    target_link_libraries(${pch} PRIVATE GTest::gtest)
    target_precompile_headers(${pch} PRIVATE ${zendra_pch_test_headers})
  endif()
endfunction()

function(zendra_apply_pch)
  if(NOT ZENDRA_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/zendra_pch.cpp
    CONTENT "// Carries the precompiled Asio, Beast and GoogleTest headers.\n")
  zendra_pch_collect(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^zendra_pch_")
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(own OR reused OR "-fsanitize=fuzzer" IN_LIST options)
      continue()  # fuzz drivers are compiled with flags of their own
    endif()
    # A target's own optimisation (the engine's, the tests') is given to
    # the header it uses.
    set(optimisation)
    foreach(option ${options})
      if(option MATCHES "^-O")
        list(APPEND optimisation ${option})
      endif()
    endforeach()
    # Only programs that link GoogleTest are given its header.
    set(test_program OFF)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(links ${target} LINK_LIBRARIES)
      if("GTest::gtest" IN_LIST links)
        set(test_program ON)
      endif()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(asio_files)
    set(gtest_files)
    set(other_files)
    foreach(source ${sources})
      if(NOT source MATCHES "\\.(cpp|cc|cxx)$" OR source MATCHES "^\\$<")
        continue()
      endif()
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
      zendra_pch_wanted(${path} asio needs_asio)
      set(needs_gtest OFF)
      if(test_program)
        zendra_pch_wanted(${path} gtest needs_gtest)
      endif()
      if(needs_asio)
        list(APPEND asio_files ${path})
      elseif(needs_gtest)
        list(APPEND gtest_files ${path})
      else()
        list(APPEND other_files ${path})
      endif()
    endforeach()
    if(NOT asio_files AND NOT gtest_files)
      continue()
    endif()
    zendra_pch_foreign_flags(${target} foreign)
    if(foreign)
      continue()
    endif()
    if(test_program AND asio_files)
      set(kind test_asio)
    elseif(gtest_files)
      set(kind test)
    elseif(type STREQUAL "EXECUTABLE")
      set(kind program)
    else()
      set(kind library)
    endif()
    zendra_pch_target(${kind} "${optimisation}" pch)
    if(other_files)
      set_property(SOURCE ${other_files} TARGET_DIRECTORY ${target} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endforeach()
endfunction()
