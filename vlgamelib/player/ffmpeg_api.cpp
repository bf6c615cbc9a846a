/*
 * Builds the table of libavcodec and libswscale functions in three steps: library names come from
 * the compile-time version macros, both libraries are opened and every table member is bound by
 * symbol name, and the outcome is kept in a function-local static. A table is handed out complete
 * or not at all, so callers need one null check on the table and none on its members.
 */
#include "player/ffmpeg_api.h"

#include <glog/logging.h>

extern "C" {
#include <libavcodec/version.h>
#include <libavutil/macros.h>
#include <libswscale/version.h>
}

#include "common/loaded_library.h"

namespace vlplayer {

FfmpegLibraryNames builtFfmpegLibraryNames() {
    // AV_STRINGIFY expands the version macro before quoting it, and the adjacent literals then
    // join: a major of 59 gives "libavcodec.so.59".
    return {"libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
            "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR)};
}

std::optional<FfmpegCodecApi> openFfmpegCodecApi(const FfmpegLibraryNames& names, std::string* error) {
    std::string ignored;
    // A null error is pointed at a local string, so the calls below can pass it on unchecked.
    if (!error) error = &ignored;
    utils::LoadedLibrary avcodec(names.avcodec, error);
    if (!avcodec) return std::nullopt;
    utils::LoadedLibrary swscale(names.swscale, error);
    if (!swscale) return std::nullopt;

    FfmpegCodecApi api{};
    const std::string& c = names.avcodec;
    const std::string& s = names.swscale;
    // The && chain stops at the first function that fails to bind; members after it stay null from
    // the value-initialisation above, and the partly filled table is dropped.
    const bool bound = avcodec.bind("avcodec_find_decoder", api.avcodec_find_decoder, c, error) &&
                       avcodec.bind("avcodec_find_decoder_by_name", api.avcodec_find_decoder_by_name, c, error) &&
                       avcodec.bind("avcodec_alloc_context3", api.avcodec_alloc_context3, c, error) &&
                       avcodec.bind("avcodec_free_context", api.avcodec_free_context, c, error) &&
                       avcodec.bind("avcodec_open2", api.avcodec_open2, c, error) &&
                       avcodec.bind("avcodec_flush_buffers", api.avcodec_flush_buffers, c, error) &&
                       avcodec.bind("avcodec_send_packet", api.avcodec_send_packet, c, error) &&
                       avcodec.bind("avcodec_receive_frame", api.avcodec_receive_frame, c, error) &&
                       avcodec.bind("avcodec_profile_name", api.avcodec_profile_name, c, error) &&
                       avcodec.bind("av_packet_alloc", api.av_packet_alloc, c, error) &&
                       avcodec.bind("av_packet_free", api.av_packet_free, c, error) &&
                       avcodec.bind("av_packet_unref", api.av_packet_unref, c, error) &&
                       swscale.bind("sws_getCachedContext", api.sws_getCachedContext, s, error) &&
                       swscale.bind("sws_scale", api.sws_scale, s, error) &&
                       swscale.bind("sws_freeContext", api.sws_freeContext, s, error) &&
                       swscale.bind("sws_getCoefficients", api.sws_getCoefficients, s, error) &&
                       swscale.bind("sws_setColorspaceDetails", api.sws_setColorspaceDetails, s, error);
    if (!bound) return std::nullopt;
    // Released only after every bind succeeded, because the returned pointers must outlive these
    // two local objects.
    avcodec.release();
    swscale.release();
    return api;
}

const FfmpegCodecApi* ffmpegCodecApi() {
    // C++ runs this initialiser once, and threads arriving meanwhile wait for it. A failure is
    // stored as an empty optional, so later calls return null without opening anything.
    static const std::optional<FfmpegCodecApi> api = [] {
        const FfmpegLibraryNames names = builtFfmpegLibraryNames();
        std::string error;
        std::optional<FfmpegCodecApi> opened = openFfmpegCodecApi(names, &error);
        if (opened)
            LOG(INFO) << "[VIDEO_DEC] FFmpeg codec libraries loaded: " << names.avcodec << ", " << names.swscale;
        else
            LOG(ERROR) << "[VIDEO_DEC] FFmpeg codec libraries unavailable, video cannot be decoded: " << error;
        return opened;
    }();
    // Points into the static, so callers share it and must not free it.
    return api ? &*api : nullptr;
}

}  // namespace vlplayer
