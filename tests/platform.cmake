orvanta_test(test_platform SOURCES test_platform.cpp LIBS orvanta_platform)
