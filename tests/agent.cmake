orvanta_test(test_settings SOURCES test_settings.cpp LIBS orvanta_agent_core)
