orvanta_test(test_platform SOURCES test_platform.cpp LIBS orvanta_platform)
if(NOT WIN32)
  orvanta_test(test_platform_posix SOURCES test_platform_posix.cpp LIBS orvanta_platform)
endif()

# The build's own options, configured with the build machine's CMake.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME BuildOptions.UnknownSanitizerStopsTheConfigure
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/unknown_sanitizer_build -P ${CMAKE_CURRENT_SOURCE_DIR}/unknown_sanitizer.cmake)
endif()
