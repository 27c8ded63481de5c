# The programs beside the agent: the set-up check, the resend and the replay's
# tuning aids, run as the user runs them. POSIX only, like the receiver they
# talk to in these tests.
if(ORVANTA_FULL AND NOT WIN32)
  orvanta_test(test_replay_plot SOURCES test_replay_plot.cpp LIBS orvanta_end_to_end_support opencv_imgcodecs)
  add_dependencies(test_replay_plot orvanta_replay)

  orvanta_test(test_check SOURCES test_check.cpp LIBS orvanta_end_to_end_support orvanta_version)
  add_dependencies(test_check orvanta_check orvanta_replay orvanta_resend orvanta_upload_receiver fake_ffmpeg_ok)

  orvanta_test(test_resend SOURCES test_resend.cpp LIBS orvanta_end_to_end_support orvanta_agent_lib)
  add_dependencies(test_resend orvanta_resend orvanta_upload_receiver)

  # The agent's folder after things went wrong, through the agent and the tools.
  orvanta_test(test_agent_folder SOURCES test_agent_folder.cpp LIBS orvanta_end_to_end_support orvanta_agent_lib)
  add_dependencies(test_agent_folder orvanta_agent stand_in_agent orvanta_replay orvanta_resend orvanta_check)

  # Outside text in the log and on the console, through the agent and the
  # resend against a hostile service.
  if(ORVANTA_HTTPLIB)
    orvanta_test(test_forged_lines SOURCES test_forged_lines.cpp
      LIBS orvanta_end_to_end_support orvanta_agent_lib orvanta_https_test_server)
    add_dependencies(test_forged_lines orvanta_agent orvanta_resend)
  endif()
endif()
