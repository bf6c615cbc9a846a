# Every outside library comes from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Network Test Concurrent)
find_package(SDL2 REQUIRED CONFIG)
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gflags REQUIRED CONFIG)
find_package(glog 0.6 REQUIRED CONFIG)
find_package(jsoncpp REQUIRED CONFIG)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)

find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG    REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswscale libswresample)
pkg_check_modules(LIBUV     REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(MINIZIP   REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(UUID      REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(X11      REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(ENET      REQUIRED IMPORTED_TARGET libenet)
pkg_check_modules(OPUS     REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample libavutil)

if(VL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(VL_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()

# The video encoder: x264 has a pkg-config file; libyuv ships neither that nor
# a CMake config, so it gets an imported target of its own.
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
if(NOT TARGET vl::yuv)
  add_library(vl::yuv UNKNOWN IMPORTED)
  set_target_properties(vl::yuv PROPERTIES
    IMPORTED_LOCATION ${LIBYUV_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${LIBYUV_INCLUDE_DIR})
endif()
