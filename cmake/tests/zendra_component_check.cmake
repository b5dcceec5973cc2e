# Configures the small component in component/ with different areas and
# checks that zendra_component builds a complete area and stops the
# configuration, naming the area, when one is missing or defines no library.
#   cmake -DWORK=<scratch folder> -P zendra_component_check.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
  "present|0|"
  "present,absent|1|demo: area 'absent' has no src/absent/CMakeLists.txt"
  "present,nolib|1|demo: src/nolib/CMakeLists.txt does not define the library demo_nolib")
set(failures 0)
set(n 0)
foreach(entry ${cases})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 areas)
  list(GET fields 1 expect_failure)
  list(LENGTH fields count)
  set(expect_text "")
  if(count GREATER 2)
    list(GET fields 2 expect_text)
  endif()
  math(EXPR n "${n} + 1")
  file(REMOVE_RECURSE ${WORK}/case${n})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/component -B ${WORK}/case${n} -G Ninja
            "-DZENDRA_TEST_AREAS=${areas}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(failed 0)
  if(NOT rc EQUAL 0)
    set(failed 1)
  endif()
  if(NOT failed EQUAL expect_failure)
    message(SEND_ERROR "areas '${areas}': configure exit ${rc}, expected ${expect_failure}:\n${out}${err}")
    math(EXPR failures "${failures} + 1")
  elseif(expect_text AND NOT "${err}" MATCHES "${expect_text}")
    message(SEND_ERROR "areas '${areas}': the error does not say \"${expect_text}\":\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "zendra_component: ${n} cases passed")
