# Browser transcoding: encoder stand-ins and the portable stage tests; the
# test with the real encoder records its clip with OpenCV, so it needs the full build.
set(ORVANTA_FAKE_FFMPEGS fake_ffmpeg_ok fake_ffmpeg_fail fake_ffmpeg_no_output fake_ffmpeg_chatty
    fake_ffmpeg_keep_source)
foreach(helper ${ORVANTA_FAKE_FFMPEGS})
  orvanta_test_helper(${helper} helpers/${helper}.cpp)
endforeach()

orvanta_test(test_transcode SOURCES test_transcode.cpp LIBS orvanta_agent_core)
add_dependencies(test_transcode ${ORVANTA_FAKE_FFMPEGS})

if(ORVANTA_FULL)
  orvanta_test(test_transcode_real SOURCES test_transcode_real.cpp LIBS orvanta_agent_lib)
endif()
