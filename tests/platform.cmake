orvanta_test(test_platform SOURCES test_platform.cpp LIBS orvanta_platform)
if(NOT WIN32)
  orvanta_test(test_platform_posix SOURCES test_platform_posix.cpp LIBS orvanta_platform)
endif()
