orvanta_test(test_settings SOURCES test_settings.cpp LIBS orvanta_agent_core)
if(ORVANTA_FULL)
  orvanta_test(test_monitor SOURCES test_monitor.cpp LIBS orvanta_agent_lib)
endif()
