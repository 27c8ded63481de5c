# Finds FFmpeg's static libraries (avformat, avcodec, swscale, avutil) under
# FFMPEG_ROOT (as given, even in a cross-build's find root), from their pkg-config files without running
# pkg-config: a cross-build has no pkg-config for its target. The files give
# each library's version and, for static linking, the system libraries it
# needs.
#
# Sets FFMPEG_FOUND, FFMPEG_INCLUDE_DIRS, FFMPEG_LIBRARIES (in link order) and
# FFMPEG_lib<name>_VERSION, the names OpenCV's video I/O reads.
set(_ffmpeg_components avformat avcodec swscale avutil)

find_path(FFMPEG_INCLUDE_DIR libavcodec/avcodec.h PATHS ${FFMPEG_ROOT} PATH_SUFFIXES include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
set(FFMPEG_INCLUDE_DIRS ${FFMPEG_INCLUDE_DIR})
set(FFMPEG_LIBRARIES "")
set(_ffmpeg_system_libs "")
set(_ffmpeg_missing "")
foreach(_lib IN LISTS _ffmpeg_components)
  find_library(FFMPEG_${_lib}_LIBRARY NAMES lib${_lib}.a PATHS ${FFMPEG_ROOT} PATH_SUFFIXES lib
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_file(FFMPEG_${_lib}_PC lib${_lib}.pc PATHS ${FFMPEG_ROOT} PATH_SUFFIXES lib/pkgconfig
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT FFMPEG_${_lib}_LIBRARY OR NOT FFMPEG_${_lib}_PC)
    list(APPEND _ffmpeg_missing lib${_lib})
    continue()
  endif()
  list(APPEND FFMPEG_LIBRARIES ${FFMPEG_${_lib}_LIBRARY})
  file(STRINGS ${FFMPEG_${_lib}_PC} _version REGEX "^Version:")
  string(REGEX REPLACE "^Version:[ \t]*" "" FFMPEG_lib${_lib}_VERSION "${_version}")
  # A static build writes the system libraries on its Libs line, a shared one
  # on Libs.private: both are read.
  file(STRINGS ${FFMPEG_${_lib}_PC} _libs REGEX "^Libs(\\.private)?:")
  string(REGEX MATCHALL "-l[^ \t;]+" _flags "${_libs}")
  foreach(_flag IN LISTS _flags)
    string(SUBSTRING ${_flag} 2 -1 _name)
    # FFmpeg's own libraries are already in the list, in their order.
    if(NOT _name MATCHES "^(avformat|avcodec|swscale|avutil|swresample|avfilter|avdevice|postproc)$")
      list(APPEND _ffmpeg_system_libs ${_name})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _ffmpeg_system_libs)
string(REPLACE ";" " " _ffmpeg_missing "${_ffmpeg_missing}")
list(APPEND FFMPEG_LIBRARIES ${_ffmpeg_system_libs})

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(FFMPEG
  REQUIRED_VARS FFMPEG_INCLUDE_DIR FFMPEG_avformat_LIBRARY FFMPEG_avcodec_LIBRARY FFMPEG_swscale_LIBRARY
                FFMPEG_avutil_LIBRARY
  VERSION_VAR FFMPEG_libavcodec_VERSION
  REASON_FAILURE_MESSAGE "missing: ${_ffmpeg_missing}")

