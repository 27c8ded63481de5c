# The upload stage against a real HTTPS server on 127.0.0.1. The server is a
# library of its own so that other suites and the benchmarks can post to it.
if(ORVANTA_FULL)
  find_package(OpenSSL REQUIRED)
  find_package(PkgConfig REQUIRED)
  # Debian ships cpp-httplib compiled; its flags (OpenSSL support among them)
  # must match the library's, and pkg-config is where they are written down.
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)

  add_library(orvanta_https_test_server STATIC support/https_test_server.cpp)
  target_include_directories(orvanta_https_test_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_link_libraries(orvanta_https_test_server
    PUBLIC PkgConfig::CPP_HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

  orvanta_test(test_upload SOURCES test_upload.cpp LIBS orvanta_agent_lib orvanta_https_test_server)
endif()
