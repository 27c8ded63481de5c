# Browser transcoding: encoder stand-ins and the portable stage tests; the
# test with the real encoder records its clip with OpenCV, so it needs the full build.
set(ORVANTA_FAKE_FFMPEGS fake_ffmpeg_ok fake_ffmpeg_fail fake_ffmpeg_no_output fake_ffmpeg_chatty
    fake_ffmpeg_keep_source fake_ffmpeg_sleeper fake_ffmpeg_short)
foreach(helper ${ORVANTA_FAKE_FFMPEGS})
  orvanta_test_helper(${helper} helpers/${helper}.cpp)
endforeach()

# One source, three endings after half a copy: exit 0, exit 1, killed.
orvanta_test_helper(fake_ffmpeg_half_exit0 helpers/fake_ffmpeg_partial.cpp)
target_compile_definitions(fake_ffmpeg_half_exit0 PRIVATE FAKE_END_STATUS=0)
orvanta_test_helper(fake_ffmpeg_half_exit1 helpers/fake_ffmpeg_partial.cpp)
target_compile_definitions(fake_ffmpeg_half_exit1 PRIVATE FAKE_END_STATUS=1)
orvanta_test_helper(fake_ffmpeg_half_killed helpers/fake_ffmpeg_partial.cpp)
target_compile_definitions(fake_ffmpeg_half_killed PRIVATE FAKE_END_STATUS=0 FAKE_END_KILLED)
list(APPEND ORVANTA_FAKE_FFMPEGS fake_ffmpeg_half_exit0 fake_ffmpeg_half_exit1 fake_ffmpeg_half_killed)

# The agent's stand-in that ends with its encoder still running.
orvanta_test_helper(encoder_parent helpers/encoder_parent.cpp)
target_link_libraries(encoder_parent PRIVATE orvanta_platform)

orvanta_test(test_transcode SOURCES test_transcode.cpp LIBS orvanta_agent_core)
target_include_directories(test_transcode PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/helpers)
add_dependencies(test_transcode ${ORVANTA_FAKE_FFMPEGS} encoder_parent)

if(ORVANTA_FULL)
  orvanta_test(test_transcode_real SOURCES test_transcode_real.cpp LIBS orvanta_agent_lib)
endif()
