# The programs beside the agent: the set-up check, the resend and the replay's
# tuning aids, run as the user runs them. POSIX only, like the receiver they
# talk to in these tests.
if(ORVANTA_FULL AND NOT WIN32)
  orvanta_test(test_replay_plot SOURCES test_replay_plot.cpp LIBS orvanta_end_to_end_support opencv_imgcodecs)
  add_dependencies(test_replay_plot orvanta_replay)

  orvanta_test(test_check SOURCES test_check.cpp LIBS orvanta_end_to_end_support)
  add_dependencies(test_check orvanta_check orvanta_upload_receiver fake_ffmpeg_ok)

  orvanta_test(test_resend SOURCES test_resend.cpp LIBS orvanta_end_to_end_support orvanta_agent_lib)
  add_dependencies(test_resend orvanta_resend orvanta_upload_receiver)
endif()
