// libavcodec's and libswscale's functions the client's video decoders call,
// gathered in one table that is filled from the libraries at run time.
//
// Debian's libavcodec links every codec library of the distribution (about
// ninety shared objects with their own initialisers); linked into the client
// they would all be mapped and relocated before main, although most starts
// never decode a frame. The decoders load them on their first construction
// instead. libavutil (frames, buffers, hardware contexts, pixel format
// descriptors) stays linked: it is small and the renderer and the frame pools
// use it without a decoder.
//
// Threads: ffmpegCodecApi() may be called from any thread; the first call
// loads, later ones return the same table. The table is read-only after that.
#pragma once

#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace vlplayer {

// Each member has the name and type of the function it is bound to.
struct FfmpegCodecApi {
    // libavcodec
    decltype(&::avcodec_find_decoder) avcodec_find_decoder;
    decltype(&::avcodec_find_decoder_by_name) avcodec_find_decoder_by_name;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_flush_buffers) avcodec_flush_buffers;
    decltype(&::avcodec_send_packet) avcodec_send_packet;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame;
    decltype(&::avcodec_profile_name) avcodec_profile_name;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    decltype(&::av_packet_unref) av_packet_unref;
    // libswscale
    decltype(&::sws_getCachedContext) sws_getCachedContext;
    decltype(&::sws_scale) sws_scale;
    decltype(&::sws_freeContext) sws_freeContext;
    decltype(&::sws_getCoefficients) sws_getCoefficients;
    decltype(&::sws_setColorspaceDetails) sws_setColorspaceDetails;
};

struct FfmpegLibraryNames {
    std::string avcodec;
    std::string swscale;
};

// The sonames of the libraries this build compiled against
// ("libavcodec.so.59", "libswscale.so.6" on Debian 12): a library of another
// major version has another ABI and must not be bound to these types.
FfmpegLibraryNames builtFfmpegLibraryNames();

// Opens both libraries by name (the system's library path, never a folder
// from outside) and binds every member. Nothing, with the reason in *error,
// when a library or a function is missing. Opened libraries stay loaded for
// the life of the process: frames and buffers they made may outlive any
// decoder.
std::optional<FfmpegCodecApi> openFfmpegCodecApi(const FfmpegLibraryNames& names, std::string* error);

// The process-wide table from builtFfmpegLibraryNames(), loaded on the first
// call; null when loading failed (logged once and not retried: a missing
// library does not appear while the client runs).
const FfmpegCodecApi* ffmpegCodecApi();

}  // namespace vlplayer
