# The Win32 platform layer's own tests, run under wine in the cross-build and
# natively on Windows; the portable suites of the other units run there too.
if(WIN32)
  orvanta_test_helper(args_helper helpers/args_helper.cpp)
  target_link_libraries(args_helper PRIVATE orvanta_platform shell32)
  orvanta_test_helper(idle_helper helpers/idle_helper.cpp)

  orvanta_test(test_windows SOURCES test_windows_platform.cpp test_windows_settings.cpp LIBS orvanta_agent_core)
  add_dependencies(test_windows args_helper idle_helper)
endif()
