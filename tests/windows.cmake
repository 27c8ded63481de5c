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
  # With the programs' resources, so that its window shows their icon.
  orvanta_windows_resources(test_windows_window "Orvanta window test" WINDOW)
  orvanta_test(test_windows_tray SOURCES test_windows_tray.cpp
    LIBS orvanta_tray_lib orvanta_tray_gui orvanta_tray_desktop_windows shell32)
  add_dependencies(test_windows_tray fake_agent)

  orvanta_test(test_windows_programs SOURCES test_windows_programs.cpp LIBS orvanta_agent_core user32 shell32)
  add_dependencies(test_windows_programs orvanta_agent orvanta_tray)

  # What every program carries, and the tools with folders named outside the
  # code page, in a console and out of one.
  orvanta_test(test_windows_resources SOURCES test_windows_resources.cpp LIBS orvanta_platform orvanta_version version)
  add_dependencies(test_windows_resources orvanta_agent orvanta_tray orvanta_check orvanta_replay orvanta_resend
    orvanta_upload_receiver)
  orvanta_test(test_windows_tools SOURCES test_windows_tools.cpp LIBS orvanta_platform)
  add_dependencies(test_windows_tools orvanta_check orvanta_replay orvanta_resend orvanta_upload_receiver)
endif()

# The installer, which scripts/windows-package.sh builds before the Windows
# tests run (scripts/run-windows-tests.sh), and the end of the session under
# wine. The installer's tests share the user's install folder and registry, so
# they run one at a time; an end of session ends every program with a window
# in its wine prefix, so that test has a prefix of its own, which the test run
# makes beside the shared one.
if(WIN32 AND ORVANTA_FULL AND CMAKE_CROSSCOMPILING)
  add_executable(test_windows_installer test_windows_installer.cpp)
  target_link_libraries(test_windows_installer PRIVATE orvanta_test_support orvanta_agent_core orvanta_version ole32
    uuid shell32 advapi32 GTest::gtest GTest::gtest_main)
  set_target_properties(test_windows_installer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ORVANTA_TEST_DIR})
  gtest_discover_tests(test_windows_installer DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY ${ORVANTA_TEST_DIR}
    PROPERTIES RESOURCE_LOCK windows_install TIMEOUT 300)

  orvanta_test_helper(session_refuser helpers/session_refuser.cpp)
  add_executable(test_windows_session test_windows_session.cpp)
  # The agent's library for the video its camera plays, written as the agent
  # writes its clips, and for the check of the clip it leaves.
  target_link_libraries(test_windows_session PRIVATE orvanta_test_support orvanta_agent_lib orvanta_platform shell32
    GTest::gtest GTest::gtest_main)
  set_target_properties(test_windows_session PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ORVANTA_TEST_DIR})
  add_dependencies(test_windows_session session_refuser orvanta_agent orvanta_tray)
  add_test(NAME WindowsSession COMMAND test_windows_session WORKING_DIRECTORY ${ORVANTA_TEST_DIR})
  set_tests_properties(WindowsSession PROPERTIES ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-session"
    TIMEOUT 300)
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

# A network camera's MJPEG stream read by the agent's own FFmpeg, from
# pictures the build machine's ffmpeg makes (the Windows one writes no JPEG).
if(WIN32 AND ORVANTA_FULL AND CMAKE_CROSSCOMPILING)
  find_program(ORVANTA_HOST_FFMPEG ffmpeg REQUIRED)
  set(pictures ${CMAKE_CURRENT_BINARY_DIR}/network_camera_pictures)
  set(make_pictures "")
  foreach(picture blue_640x480 red_320x240 blue_320x240 red_640x480 red_640x240)
    string(REPLACE "_" ";" colour_size ${picture})
    list(GET colour_size 0 colour)
    list(GET colour_size 1 size)
    list(APPEND make_pictures COMMAND ${ORVANTA_HOST_FFMPEG} -hide_banner -loglevel error -y -f lavfi
      -i color=c=${colour}:s=${size}:r=10 -frames:v 20 ${pictures}/${picture}_%03d.jpg)
  endforeach()
  add_custom_command(OUTPUT ${pictures}/blue_640x480_001.jpg COMMAND ${CMAKE_COMMAND} -E make_directory ${pictures}
    ${make_pictures} VERBATIM)
  add_custom_target(network_camera_pictures DEPENDS ${pictures}/blue_640x480_001.jpg)
  orvanta_test(test_network_camera SOURCES test_network_camera.cpp LIBS orvanta_capture)
  target_compile_definitions(test_network_camera PRIVATE ORVANTA_NETWORK_CAMERA_PICTURES="${pictures}")
  target_link_libraries(test_network_camera PRIVATE ws2_32)
  add_dependencies(test_network_camera network_camera_pictures)
endif()
