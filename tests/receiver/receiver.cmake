# The upload receiver's limits, and the receiver deployed behind nginx, as
# real programs on 127.0.0.1. POSIX only, like the receiver's other tests.
if(ORVANTA_FULL AND NOT WIN32)
  find_package(ZLIB REQUIRED)
  orvanta_test(test_receiver_limits SOURCES test_receiver_limits.cpp
    LIBS orvanta_end_to_end_support orvanta_agent_lib orvanta_httplib ZLIB::ZLIB)
  add_dependencies(test_receiver_limits orvanta_upload_receiver)

  orvanta_test(test_receiver_deploy SOURCES test_receiver_deploy.cpp
    LIBS orvanta_end_to_end_support orvanta_agent_lib orvanta_httplib)
  target_compile_definitions(test_receiver_deploy PRIVATE ORVANTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(test_receiver_deploy orvanta_upload_receiver)
endif()
