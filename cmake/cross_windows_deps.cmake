# The two libraries the Windows cross-build needs, taken from the build
# machine without letting its /usr/include into the Windows compile:
#
# - nlohmann/json is header-only: its folder alone is copied into the build
#   tree and offered as nlohmann_json::nlohmann_json.
# - GoogleTest is compiled for the target from the sources Debian ships in
#   /usr/src/googletest, by this same build; its targets carry the names the
#   installed package gives (GTest::gtest and the rest).
set(ORVANTA_NLOHMANN_JSON_DIR /usr/include/nlohmann CACHE PATH "Folder holding nlohmann/json's headers")
set(ORVANTA_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's source folder")

if(NOT EXISTS ${ORVANTA_NLOHMANN_JSON_DIR}/json.hpp)
  message(FATAL_ERROR "nlohmann/json headers not found in ${ORVANTA_NLOHMANN_JSON_DIR} (Debian: nlohmann-json3-dev)")
endif()
set(ORVANTA_NLOHMANN_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(COPY ${ORVANTA_NLOHMANN_JSON_DIR} DESTINATION ${ORVANTA_NLOHMANN_INCLUDE})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ORVANTA_NLOHMANN_INCLUDE})

if(ORVANTA_TESTS)
  if(NOT EXISTS ${ORVANTA_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${ORVANTA_GOOGLETEST_SOURCE_DIR} (Debian: googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${ORVANTA_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
endif()

# The full programs' libraries (OpenCV with FFmpeg, curl with Schannel) come
# from the prefix scripts/build-windows-deps.sh builds, searched like the
# mingw-w64 tree itself.
set(ORVANTA_WINDOWS_DEPS "" CACHE PATH "Prefix of the Windows libraries built by scripts/build-windows-deps.sh")
if(ORVANTA_FULL)
  if(NOT EXISTS "${ORVANTA_WINDOWS_DEPS}/.complete")
    message(FATAL_ERROR "ORVANTA_WINDOWS_DEPS (${ORVANTA_WINDOWS_DEPS}) is not a finished prefix of "
                        "scripts/build-windows-deps.sh; `make test-windows` builds and passes it")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH ${ORVANTA_WINDOWS_DEPS})
  # Named outright, so that a build folder configured with an earlier prefix
  # (the script changed, or a source version) takes the new one.
  set(OpenCV_DIR ${ORVANTA_WINDOWS_DEPS}/lib/cmake/opencv4 CACHE PATH "" FORCE)
  set(CURL_DIR ${ORVANTA_WINDOWS_DEPS}/lib/cmake/CURL CACHE PATH "" FORCE)
endif()

# The GPL ffmpeg.exe the agent runs to transcode sits beside the programs, as
# the package ships it, with its licence, and so do the licences of the
# libraries linked into the programs; ffmpeg.exe and ffprobe.exe are also
# in a folder of their own that the tests put on wine's program search path.
if(ORVANTA_FULL)
  set(ORVANTA_WINDOWS_FFMPEG_DIR ${CMAKE_BINARY_DIR}/ffmpeg)
  file(COPY ${ORVANTA_WINDOWS_DEPS}/bin/ffmpeg.exe ${ORVANTA_WINDOWS_DEPS}/bin/ffmpeg-COPYING.GPLv2.txt
       ${ORVANTA_WINDOWS_DEPS}/licenses DESTINATION ${ORVANTA_PROGRAM_DIR})
  file(COPY ${ORVANTA_WINDOWS_DEPS}/bin/ffmpeg.exe ${ORVANTA_WINDOWS_DEPS}/bin/ffprobe.exe
       DESTINATION ${ORVANTA_WINDOWS_FFMPEG_DIR})
endif()

# OpenSSL, for the upload receiver and the tests' HTTPS server, from the same
# prefix, linked in; the agent itself uses Schannel.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${ORVANTA_WINDOWS_DEPS})
