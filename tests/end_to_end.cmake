# The upload receiver and the whole road of a clip, with real programs: the
# receiver, the replay, ffmpeg and chromium. POSIX only, like these tools.
if(ORVANTA_FULL AND NOT WIN32)
  add_library(orvanta_end_to_end_support STATIC test_end_to_end_support.cpp)
  target_link_libraries(orvanta_end_to_end_support PUBLIC orvanta_test_support orvanta_platform
    nlohmann_json::nlohmann_json GTest::gtest)

  orvanta_test(test_receiver SOURCES test_receiver.cpp
    LIBS orvanta_end_to_end_support orvanta_agent_lib orvanta_httplib)
  add_dependencies(test_receiver orvanta_upload_receiver)

  orvanta_test(test_end_to_end SOURCES test_end_to_end.cpp LIBS orvanta_end_to_end_support orvanta_agent_lib)
  add_dependencies(test_end_to_end orvanta_upload_receiver orvanta_replay)
  orvanta_test(test_network_camera SOURCES test_network_camera.cpp LIBS orvanta_end_to_end_support orvanta_capture)

  # The whole agent on a network camera that ffmpeg serves, under Xvfb.
  orvanta_test_helper(quick_agent helpers/quick_agent.cpp)
  target_link_libraries(quick_agent PRIVATE orvanta_agent_lib)
  orvanta_test(test_end_to_end_camera SOURCES test_end_to_end_camera.cpp
    LIBS orvanta_end_to_end_support orvanta_test_display)
  add_dependencies(test_end_to_end_camera orvanta_upload_receiver orvanta_check quick_agent)
endif()
