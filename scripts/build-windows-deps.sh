#!/usr/bin/env bash
# Builds the static Windows (x86_64, mingw-w64) libraries and programs the
# Windows programs need, from Debian's own source packages:
#
#   x264    static, for the GPL ffmpeg.exe below only
#   FFmpeg  twice: a small LGPL set of static libraries OpenCV's video reader
#           and writer and the agent's network camera reader use (so what
#           the agent links stays LGPL), and
#           ffmpeg.exe/ffprobe.exe with libx264, the separate GPL program the
#           agent runs to transcode, shipped beside it with its licence
#   OpenCV  static core, imgproc, videoio (DirectShow and FFmpeg back ends)
#   curl    static, TLS through Windows' own Schannel
#   OpenSSL and cpp-httplib's single header, for the upload receiver and the
#           tests' HTTPS server only: the agent's own TLS is Schannel's
#
# Usage: build-windows-deps.sh [CACHE_ROOT]. Prints the prefix folder on
# standard output, and nothing else there; progress goes to standard error.
# The prefix is keyed by a hash of this script, the
# CMake files it uses and the source versions, and reused when present, so
# only the first run on a machine pays. The build's output goes to a log file
# beside the prefix; on failure its tail is shown.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache_root="${1:-${XDG_CACHE_HOME:-$HOME/.cache}/orvanta}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
triple=x86_64-w64-mingw32
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"
find_ffmpeg="$repo/cmake/FindFFMPEG.cmake"
sources=(x264 ffmpeg opencv curl openssl cpp-httplib)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
apt_get() { $SUDO apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# apt-get source needs deb-src entries. The archive is set up in deb822 form;
# a second file names the same URIs, suites and components for sources.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/orvanta-deb-src.sources
  if [ ! -e "$list" ]; then
    local stanzas
    stanzas="$(awk '
      BEGIN { RS = ""; FS = "\n" }
      {
        out = ""; binary = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) { binary = ($i ~ /[ \t]deb([ \t]|$)/); out = out "Types: deb-src\n" }
          else if ($i !~ /^#/) out = out $i "\n"
        }
        if (binary) printf "%s\n", out
      }' /etc/apt/sources.list.d/debian.sources)"
    if [ -z "$stanzas" ]; then
      echo "No deb822 archive entries found in /etc/apt/sources.list.d/debian.sources" >&2
      exit 1
    fi
    printf '%s\n' "$stanzas" | $SUDO tee "$list" >/dev/null
    apt_get update -q >&2
  elif ! apt-cache showsrc x264 >/dev/null 2>&1 || [ -z "$(apt-cache showsrc x264 2>/dev/null)" ]; then
    apt_get update -q >&2
  fi
}

# The sources are those of the release itself (its first suite, with its
# point releases), not of the security suite, which a mirror may not carry.
release="$(awk '/^Suites:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)"
source_version() {
  apt-get source --print-uris -q "$1/$release" | awk '$2 ~ /\.dsc$/ { sub(/^[^_]*_/, "", $2); sub(/\.dsc$/, "", $2); print $2 }'
}

ensure_deb_src
pinned=()
versions=""
for pkg in "${sources[@]}"; do
  pinned+=("$pkg/$release")
  versions+="$pkg=$(source_version "$pkg") "
done
hash="$( { cat "${BASH_SOURCE[0]}" "$toolchain" "$find_ffmpeg"; echo "$versions"; } \
  | sha256sum | cut -c1-16)"
prefix="$cache_root/windows-deps-$hash"
log="$cache_root/windows-deps-$hash.log"

mkdir -p "$cache_root"
# Two builds started at once (two checkouts, or make -j) wait for each other
# rather than building the same prefix twice.
exec 9>"$cache_root/windows-deps-$hash.lock"
flock 9

if [ -e "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# Built in place, since OpenCV's CMake package records the absolute paths of
# the libraries; an unfinished prefix has no .complete and is built afresh.
work="$cache_root/windows-deps-$hash.work"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
echo "Building the Windows libraries into $prefix ($jobs jobs); log: $log" >&2
: >"$log"
started=$SECONDS

step() {
  echo "  $1" >&2
  echo "=== $1" >>"$log"
}
fail() {
  echo "Windows library build failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}
trap fail ERR

step "fetching sources: $versions"
(cd "$work" && apt-get source --download-only -q "${pinned[@]}" >>"$log" 2>&1)
for pkg in "${sources[@]}"; do
  dsc="$(ls "$work/${pkg}_"*.dsc | head -n 1)"
  # apt has checked the files against the archive's signed index already.
  dpkg-source --no-check -x "$dsc" "$work/$pkg" >>"$log" 2>&1
done

cc="$triple-gcc-posix"
cxx="$triple-g++-posix"

step "x264"
gpl="$prefix/gpl"
(cd "$work/x264" &&
  CC="$cc" ./configure --host="$triple" --cross-prefix="$triple-" --prefix="$gpl" \
    --enable-static --disable-cli --bit-depth=8 --disable-opencl --disable-lavf --disable-swscale \
    --disable-ffms --disable-gpac --disable-lsmash &&
  make -j"$jobs" && make install) >>"$log" 2>&1

ffmpeg_common=(
  --target-os=mingw32 --arch=x86_64 --enable-cross-compile --cross-prefix="$triple-"
  --cc="$cc" --cxx="$cxx" --pkg-config=pkg-config
  # ffmpeg.exe and ffprobe.exe with the compiler's runtimes and winpthread inside
  --extra-ldflags=-static
  --enable-static --disable-shared --enable-w32threads --disable-autodetect --disable-everything
  --disable-doc --disable-network --disable-avdevice --disable-debug --disable-ffplay
  --enable-protocol=file
)

# What the agent reads and writes through OpenCV: "mp4v" clips in .mp4, the
# replayed H.264 files, a camera's MJPEG or raw frames; and what it reads
# from a network camera: MJPEG over HTTP, RTSP (RTP over UDP or TCP), RTMP,
# MPEG-TS over UDP or TCP, with H.264, H.265, MPEG-4 or MJPEG inside. HTTPS
# and RTSPS use Windows' own TLS (Schannel), as curl does.
step "FFmpeg for OpenCV and network cameras (LGPL)"
cp -a "$work/ffmpeg" "$work/ffmpeg-lgpl"
(cd "$work/ffmpeg-lgpl" &&
  ./configure "${ffmpeg_common[@]}" --prefix="$prefix" --disable-programs \
    --disable-avfilter --disable-swresample \
    --enable-network --enable-schannel \
    --enable-protocol=file,http,https,tls,tcp,udp,rtp,rtmp \
    --enable-encoder=mpeg4 \
    --enable-decoder=h264,hevc,mpeg4,mjpeg,rawvideo \
    --enable-parser=h264,hevc,mpeg4video,mjpeg \
    --enable-muxer=mov,mp4 \
    --enable-demuxer=mov,mjpeg,mpjpeg,rtsp,sdp,rtp,mpegts,h264,hevc,matroska,avi,flv \
    --enable-bsf=h264_mp4toannexb &&
  make -j"$jobs" && make install) >>"$log" 2>&1

# The agent's transcoding: its clips (or any H.264/MJPEG/raw input) to
# H.264 in .mp4 with the index first; ffprobe reads the result back.
step "ffmpeg.exe and ffprobe.exe with libx264 (GPL)"
(cd "$work/ffmpeg" &&
  PKG_CONFIG_LIBDIR="$gpl/lib/pkgconfig" ./configure "${ffmpeg_common[@]}" --prefix="$gpl" \
    --enable-gpl --enable-libx264 --disable-ffplay \
    --enable-encoder=libx264,mpeg4,rawvideo \
    --enable-decoder=h264,mpeg4,mjpeg,rawvideo \
    --enable-parser=h264,mpeg4video,mjpeg \
    --enable-muxer=mov,mp4,null,rawvideo --enable-demuxer=mov,avi,matroska,rawvideo \
    --enable-filter=scale,format,null,anull,aformat,aresample,copy,setpts,fps \
    --enable-protocol=pipe &&
  make -j"$jobs" && make install) >>"$log" 2>&1
mkdir -p "$prefix/bin"
cp "$gpl/bin/ffmpeg.exe" "$gpl/bin/ffprobe.exe" "$prefix/bin/"
cp "$work/ffmpeg/COPYING.GPLv2" "$prefix/bin/ffmpeg-COPYING.GPLv2.txt"
rm -rf "$gpl"

step "OpenCV"
cmake_common=(
  -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DBUILD_SHARED_LIBS=OFF
)
(cmake -S "$work/opencv" -B "$work/opencv-build" "${cmake_common[@]}" \
    -DCMAKE_MODULE_PATH="$(dirname "$find_ffmpeg")" -DFFMPEG_ROOT="$prefix" \
    -DBUILD_LIST=core,imgproc,videoio \
    -DWITH_FFMPEG=ON -DOPENCV_FFMPEG_USE_FIND_PACKAGE=FFMPEG -DOPENCV_FFMPEG_SKIP_DOWNLOAD=ON \
    -DVIDEOIO_ENABLE_PLUGINS=OFF -DWITH_DSHOW=ON -DWITH_MSMF=OFF -DWITH_MSMF_DXVA=OFF \
    -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_OPENCL=OFF -DWITH_OPENCLAMDFFT=OFF -DWITH_OPENCLAMDBLAS=OFF \
    -DWITH_LAPACK=OFF -DWITH_EIGEN=OFF -DWITH_PROTOBUF=OFF -DWITH_ADE=OFF -DWITH_QUIRC=OFF \
    -DWITH_JPEG=OFF -DWITH_PNG=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF \
    -DWITH_OPENEXR=OFF -DWITH_IMGCODEC_HDR=OFF -DWITH_IMGCODEC_SUNRASTER=OFF -DWITH_IMGCODEC_PXM=OFF \
    -DWITH_IMGCODEC_PFM=OFF -DWITH_GSTREAMER=OFF -DWITH_1394=OFF -DWITH_OBSENSOR=OFF -DWITH_VTK=OFF \
    -DWITH_QT=OFF -DWITH_GTK=OFF -DWITH_WIN32UI=OFF -DWITH_DIRECTX=OFF -DWITH_OPENGL=OFF \
    -DZLIB_LIBRARY="/usr/$triple/lib/libz.a" -DZLIB_INCLUDE_DIR="/usr/$triple/include" -DBUILD_ZLIB=OFF -DBUILD_JPEG=OFF -DBUILD_PNG=OFF -DBUILD_TIFF=OFF -DBUILD_WEBP=OFF \
    -DBUILD_OPENJPEG=OFF -DBUILD_OPENEXR=OFF -DBUILD_PROTOBUF=OFF -DBUILD_ITT=OFF -DBUILD_IPP_IW=OFF \
    -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF -DBUILD_opencv_apps=OFF \
    -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_opencv_python2=OFF -DINSTALL_PYTHON_EXAMPLES=OFF \
    -DOPENCV_GENERATE_PKGCONFIG=OFF -DENABLE_PRECOMPILED_HEADERS=OFF -DCV_TRACE=OFF \
    | tee "$work/opencv-configure.txt") >>"$log" 2>&1
# Without these two back ends the agent could neither see a camera nor write
# a clip ("mp4v" and "XVID" are FFmpeg's).
for backend in FFMPEG DirectShow; do
  if ! grep -Eq "^-- +$backend: +YES" "$work/opencv-configure.txt"; then
    echo "OpenCV was configured without its $backend back end" >>"$log"
    false
  fi
done
(cmake --build "$work/opencv-build" -j"$jobs" && cmake --install "$work/opencv-build") >>"$log" 2>&1

step "curl"
(cmake -S "$work/curl" -B "$work/curl-build" "${cmake_common[@]}" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF &&
  cmake --build "$work/curl-build" -j"$jobs" && cmake --install "$work/curl-build") >>"$log" 2>&1

step "OpenSSL"
(cd "$work/openssl" &&
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix="$triple-" CC=gcc-posix CXX=g++-posix \
    --prefix="$prefix" --libdir=lib &&
  make -j"$jobs" build_libs && make install_dev) >>"$log" 2>&1

step "cpp-httplib"
# Debian's binary package splits the header for its shared library; the
# source has the whole single header.
install -D -m 644 "$work/cpp-httplib/httplib.h" "$prefix/include/httplib.h"

# The licences of what the programs have inside, shipped beside them.
step "licences"
licences="$prefix/licenses"
mkdir -p "$licences"
cp "$work/ffmpeg/COPYING.LGPLv2.1" "$licences/FFmpeg-COPYING.LGPLv2.1.txt"
cp "$work/x264/COPYING" "$licences/x264-COPYING.txt"
cp "$work/opencv/LICENSE" "$licences/OpenCV-LICENSE.txt"
cp "$work/curl/COPYING" "$licences/curl-COPYING.txt"
cp "$work/openssl/LICENSE.txt" "$licences/OpenSSL-LICENSE.txt"
cp "$work/cpp-httplib/LICENSE" "$licences/cpp-httplib-LICENSE.txt"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$licences/zlib-copyright.txt"

trap - ERR
touch "$prefix/.complete"
rm -rf "$work"
echo "Windows libraries built in $((SECONDS - started)) s" | tee -a "$log" >&2
echo "$prefix"
