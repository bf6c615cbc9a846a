# Every outside library comes from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Network Test Concurrent)
find_package(SDL2 REQUIRED CONFIG)
find_package(CURL REQUIRED)
# The client loads libcurl with its first transfer (vlgamelib/network/curl_api.h),
# by the soname of the library found here, so it compiles against libcurl's
# headers without linking it. Programs that call libcurl themselves may still
# link CURL::libcurl.
execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${CURL_LIBRARY}"
  OUTPUT_VARIABLE VL_CURL_DUMP ERROR_VARIABLE VL_CURL_DUMP_ERROR RESULT_VARIABLE VL_CURL_DUMP_STATUS)
if(NOT VL_CURL_DUMP_STATUS EQUAL 0 OR NOT VL_CURL_DUMP MATCHES "SONAME[ \t]+(libcurl[^ \t\r\n]*)")
  message(FATAL_ERROR "No libcurl soname in ${CURL_LIBRARY} (\"${CMAKE_OBJDUMP}\" -p: ${VL_CURL_DUMP_STATUS} ${VL_CURL_DUMP_ERROR})")
endif()
set(VL_CURL_SONAME ${CMAKE_MATCH_1})
add_library(vl_curl_headers INTERFACE)
target_include_directories(vl_curl_headers SYSTEM INTERFACE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
find_package(Protobuf REQUIRED)
find_package(gflags REQUIRED CONFIG)
find_package(glog 0.6 REQUIRED CONFIG)
find_package(jsoncpp REQUIRED CONFIG)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG    REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswscale libswresample)
# The client links libavutil only; its decoders load libavcodec and libswscale
# when the first one is made (vlgamelib/player/ffmpeg_api.h), so the client
# compiles against their headers without linking them.
pkg_check_modules(AVUTIL    REQUIRED IMPORTED_TARGET libavutil)
add_library(vl_ffmpeg_codec_headers INTERFACE)
target_include_directories(vl_ffmpeg_codec_headers INTERFACE
  $<TARGET_PROPERTY:PkgConfig::FFMPEG,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(vl_ffmpeg_codec_headers INTERFACE
  $<TARGET_PROPERTY:PkgConfig::FFMPEG,INTERFACE_COMPILE_OPTIONS>)
pkg_check_modules(LIBUV     REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(MINIZIP   REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(UUID      REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(X11      REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(ENET      REQUIRED IMPORTED_TARGET libenet)
pkg_check_modules(OPUS     REQUIRED IMPORTED_TARGET opus)
# The system mix: the sound server's default output monitor (SDL links libpulse too).
pkg_check_modules(PULSE    REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample libavutil)
# The client's video decoders: FFmpeg's hardware device types, the VA-API and
# VDPAU capability probes, and NVIDIA's loader headers for the NVDEC probe.
pkg_check_modules(FFNVCODEC REQUIRED IMPORTED_TARGET ffnvcodec)
pkg_check_modules(LIBVA     REQUIRED IMPORTED_TARGET libva libva-drm)
pkg_check_modules(VDPAU     REQUIRED IMPORTED_TARGET vdpau)
# The video renderer: GLES 3 over EGL (Mesa's llvmpipe offscreen in tests),
# XShape for the input-transparent video window.
pkg_check_modules(EGL       REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(GLES      REQUIRED IMPORTED_TARGET glesv2)
pkg_check_modules(XEXT      REQUIRED IMPORTED_TARGET xext)

if(VL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(VL_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()

# Camera and screen capture: V4L2 through libv4l2 (which converts any camera
# format to BGR24), MIT-SHM screen grabs with XDamage change reports. The video
# encoder: x264 has a pkg-config file. libyuv (conversions and scaling for both)
# ships neither a .pc nor a CMake config, so it gets an imported target.
pkg_check_modules(V4L2     REQUIRED IMPORTED_TARGET libv4l2)
pkg_check_modules(XCBSHM   REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-damage)
pkg_check_modules(X264     REQUIRED IMPORTED_TARGET x264)
# RTMP publishing (rv-rtmp): librtmp has a pkg-config file.
pkg_check_modules(LIBRTMP  REQUIRED IMPORTED_TARGET librtmp)
if(NOT TARGET libyuv::libyuv)
  find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
  find_library(LIBYUV_LIBRARY yuv REQUIRED)
  add_library(libyuv::libyuv UNKNOWN IMPORTED)
  set_target_properties(libyuv::libyuv PROPERTIES
    IMPORTED_LOCATION "${LIBYUV_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LIBYUV_INCLUDE_DIR}")
endif()
# The play window's input on X11: XInput 2 raw mouse events and XFixes pointer
# barriers on Qt's own xcb connection (QX11Info); XTEST drives the input tests.
find_package(Qt5X11Extras 5.15 REQUIRED)
pkg_check_modules(XCBINPUT REQUIRED IMPORTED_TARGET xcb xcb-xinput xcb-xfixes xcb-xkb)
if(VL_BUILD_TESTS OR VL_BUILD_BENCH)
  pkg_check_modules(XTST   REQUIRED IMPORTED_TARGET xtst)
endif()
