# The Win32 platform layer's own tests, run under wine in the cross-build and
# natively on Windows; the portable suites of the other units run there too.
if(WIN32)
  orvanta_test_helper(args_helper helpers/args_helper.cpp)
  target_link_libraries(args_helper PRIVATE orvanta_platform shell32)
  orvanta_test_helper(idle_helper helpers/idle_helper.cpp)

  orvanta_test(test_windows SOURCES test_windows_platform.cpp test_windows_settings.cpp LIBS orvanta_agent_core)
  add_dependencies(test_windows args_helper idle_helper)
endif()

# The Win32 window and tray, and the real programs as a user starts them.
if(WIN32 AND ORVANTA_FULL)
  orvanta_test(test_windows_window SOURCES test_windows_window.cpp LIBS orvanta_agent_lib)
  orvanta_test(test_windows_tray SOURCES test_windows_tray.cpp
    LIBS orvanta_tray_lib orvanta_tray_gui orvanta_tray_desktop_windows shell32)
  add_dependencies(test_windows_tray fake_agent)

  orvanta_test(test_windows_programs SOURCES test_windows_programs.cpp LIBS orvanta_agent_core user32 shell32)
  add_dependencies(test_windows_programs orvanta_agent orvanta_tray)
endif()

# Checks of the cross-built programs made from the build machine: which DLLs
# they import, and the whole road of a clip to the upload receiver of the
# machine's own build (ORVANTA_HOST_RECEIVER), since the cross-build has none.
if(WIN32 AND ORVANTA_FULL AND CMAKE_CROSSCOMPILING)
  find_program(ORVANTA_MINGW_OBJDUMP NAMES ${ORVANTA_MINGW_TRIPLE}-objdump objdump REQUIRED)
  add_test(NAME windows_imports
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_imports.sh ${ORVANTA_MINGW_OBJDUMP} ${ORVANTA_PROGRAM_DIR})

  set(ORVANTA_HOST_RECEIVER "" CACHE FILEPATH "The build machine's own orvanta_upload_receiver, for the road test")
  if(ORVANTA_HOST_RECEIVER)
    add_test(NAME windows_road
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows_road.sh ${ORVANTA_HOST_RECEIVER} $<TARGET_FILE:orvanta_replay>)
    set_tests_properties(windows_road PROPERTIES TIMEOUT 600)
  endif()
endif()
