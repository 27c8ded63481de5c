# Configures the project with an ORVANTA_SANITIZE that names no sanitizer
# build, in a folder of its own that it removes again, and fails unless the
# configure stops with the message that says so. Run as
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P unknown_sanitizer.cmake
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DORVANTA_SANITIZE=undefined -DORVANTA_FULL=OFF
          -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(REMOVE_RECURSE ${WORK_DIR})
if(status EQUAL 0)
  message(FATAL_ERROR "the configure went on with ORVANTA_SANITIZE=undefined:\n${output}")
endif()
string(REGEX REPLACE "[ \n]+" " " flat_output "${output}")
if(NOT flat_output MATCHES "ORVANTA_SANITIZE is 'undefined', which names no sanitizer build")
  message(FATAL_ERROR "the configure stopped without saying why:\n${output}")
endif()
