# The reply's verdict and the hiding of secrets, as tables.
orvanta_test(test_reply_verdict SOURCES test_reply_verdict.cpp LIBS orvanta_agent_core)
orvanta_test(test_secrets SOURCES test_secrets.cpp LIBS orvanta_agent_core)

# The upload stage against a real HTTPS server on 127.0.0.1. The server is a
# library of its own so that other suites and the benchmarks can post to it.
if(ORVANTA_HTTPLIB)
  add_library(orvanta_https_test_server STATIC support/https_test_server.cpp)
  target_include_directories(orvanta_https_test_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_link_libraries(orvanta_https_test_server PUBLIC orvanta_httplib)

  orvanta_test(test_upload SOURCES test_upload.cpp LIBS orvanta_agent_lib orvanta_https_test_server)
endif()
