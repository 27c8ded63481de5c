# The agent's health model, its status file, and the tray's reading of that
# file. All plain C++, so they run under wine too.
orvanta_test(test_health SOURCES test_health.cpp LIBS orvanta_agent_core)
orvanta_test(test_status_file SOURCES test_status_file.cpp LIBS orvanta_agent_core)

# The tray's side links the agent's writer only here, to read what it writes.
orvanta_test(test_agent_status SOURCES test_agent_status.cpp LIBS orvanta_tray_lib orvanta_agent_core)

# The window's texts measured in the window's own fonts.
if(ORVANTA_QT)
  orvanta_test(test_health_texts_fit QT SOURCES test_health_texts_fit.cpp LIBS orvanta_agent_core)
endif()
