# The tray launcher's tests. The fake agent stands in for the agent program;
# process control needs no Qt, so its tests also run where the Windows build does.
if(WIN32)
  orvanta_test_helper(fake_agent helpers/fake_agent.cpp helpers/fake_agent_windows.cpp)
  target_link_libraries(fake_agent PRIVATE user32)
else()
  orvanta_test_helper(fake_agent helpers/fake_agent.cpp helpers/fake_agent_posix.cpp)
endif()
target_link_libraries(fake_agent PRIVATE orvanta_platform)

orvanta_test(test_tray_process SOURCES test_tray_process.cpp LIBS orvanta_tray_core)
add_dependencies(test_tray_process fake_agent)

if(ORVANTA_FULL)
  if(NOT WIN32)
    # The plain C++ the GUI sides draw from; linked with the Qt side, not run through it.
    orvanta_test(test_tray_icon SOURCES test_tray_icon.cpp LIBS orvanta_tray_lib orvanta_tray_gui orvanta_tray_desktop_qt)
    orvanta_test(test_tray_qt SOURCES test_tray_qt.cpp LIBS orvanta_tray_lib orvanta_tray_gui orvanta_tray_desktop_qt QT)
    add_dependencies(test_tray_qt fake_agent)
    orvanta_test(test_tray_display SOURCES test_tray_display.cpp LIBS orvanta_test_display)
    add_dependencies(test_tray_display fake_agent orvanta_tray)
    # Its own main: the QApplication goes on a virtual display with a tray host.
    orvanta_test(test_tray_docked SOURCES test_tray_docked.cpp
      LIBS orvanta_tray_lib orvanta_tray_gui orvanta_tray_desktop_qt orvanta_test_display Qt6::Widgets)
    add_dependencies(test_tray_docked fake_agent)
  else()
    orvanta_test(test_tray_icon SOURCES test_tray_icon.cpp
      LIBS orvanta_tray_lib orvanta_tray_gui orvanta_tray_desktop_windows)
  endif()
endif()
