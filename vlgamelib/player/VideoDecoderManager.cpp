/*
 * Takes an encoded packet from probe to frame callback. sendVideoFrame compares the packet's codec
 * with the configured one, applies the wait for an intra picture and lets processDecodeTask
 * collect frames in a list under the manager lock. deliverDecodedFrames then passes that list on
 * with the lock released, working from a copy of the configuration. A failed decode goes through
 * reinitializeDecoderCore once, which sets the wait again, so recovery resumes by the same intra
 * check as start-up. Packets are refused until initialize has succeeded.
 */
#include "player/VideoDecoderManager.h"

#include <glog/logging.h>

#include <chrono>
#include <exception>

#include "common/video_decode_caps.h"
#include "player/VideoDecoderFactory.h"
#include "player/d3d11va_shared_lock.h"
#include "player/hardware_decoders.h"
#include "player/throttle.h"
#include "player/video_packet_probe.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace caps = video_decode_caps;

namespace vlplayer {

namespace {

const char* codecName(int id) {
    return id == kCodecH264 ? "h264" : id == kCodecHevc ? "hevc" : "?";
}

// Truncates instead of rounding: 1,999,999 ns gives 1 and 999,999 ns gives 0. Callers therefore
// add up nanoseconds first and convert the sum.
int32_t wholeMs(int64_t ns) {
    return static_cast<int32_t>(ns / 1000000);
}

// Null when the configuration does not use the pipeline lock; callers hand the result straight to
// PipelineLock.
PipelineMutex* pipelineOf(const DecoderConfig& c) {
    return c.usesPipelineLock() ? c.pipelineMutex : nullptr;
}

// Freeing a frame can drop the last reference to a hardware surface, hence the pipeline lock
// around it. The pointer is passed by value, so av_frame_free clears only the local copy and the
// caller must forget its own.
void freeFrame(AVFrame* frame, PipelineMutex* pipeline) {
    PipelineLock lock(pipeline);
    av_frame_free(&frame);
}

}  // namespace

VideoDecoderManager::VideoDecoderManager() {
    // Up to four frames from one packet fit before the list has to grow.
    m_spareEntries.reserve(4);
}

VideoDecoderManager::~VideoDecoderManager() {
    cleanup();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_cudaTeardown = nullptr;
}

// Reads m_clock without locking, so callers must already hold the manager lock, as sendVideoFrame
// and processDecodeTask do.
int64_t VideoDecoderManager::nowNs() const {
    if (m_clock) return m_clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void VideoDecoderManager::setDecoderMaker(DecoderMaker maker) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_maker = std::move(maker);
}

void VideoDecoderManager::setClock(std::function<int64_t()> clock) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_clock = std::move(clock);
}

// Returns a decoder that has been initialised, or null. Both routes into it, initialize and the
// rebuild in sendVideoFrame, hold the manager lock and a PipelineLock at this point.
std::unique_ptr<IVideoDecoder> VideoDecoderManager::createDecoder(const DecoderConfig& config) {
    auto make = [this](const DecoderConfig& c) {
        return m_maker ? m_maker(c) : VideoDecoderFactory::createDecoder(c);
    };
    std::unique_ptr<IVideoDecoder> decoder = make(config);
    if (!decoder) return nullptr;
    bool ok = decoder->initialize(config);
    if (dynamic_cast<NvCudaHardwareDecoder*>(decoder.get())) {
        // For the CUDA decoder a successful initialize is not enough: if it reports no hardware
        // decoding, it is discarded just like a failed one.
        const bool hw = ok && decoder->usesHardwareDecode();
        if (!(ok && hw)) {
            LOG(INFO) << "[VIDEO_DEC][INIT] NvCuda decoder unavailable (init_ok=" << ok << " hw=" << hw
                      << "), retry via VAAPI/VDPAU ladder";
            decoder->cleanup();
            decoder.reset();
            // The second make call gets the same config, so the capability has to be switched off
            // before it; otherwise nothing here would have changed for the new choice.
            caps::disableSessionCapability(caps::SessionCapability::NvdecYuv444, "NvCuda decoder init failed");
            decoder = make(config);
            if (!decoder) return nullptr;
            ok = decoder->initialize(config);
        }
    }
    if (!ok) {
        decoder->cleanup();
        return nullptr;
    }
    return decoder;
}

bool VideoDecoderManager::initialize(const DecoderConfig& config) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    LOG(INFO) << "[VIDEO_DEC] VideoDecoderManager::initialize";
    // Stored even if creation fails below, unlike in reinitializeDecoderCore. With m_decoder null,
    // sendVideoFrame then returns false until a later initialize succeeds.
    m_config = config;
    m_waitingForIntraAnchor = true;
    m_staleCodecSinceNs = 0;
    m_keyFrameRequestPending = false;
    {
        PipelineLock pipeline(pipelineOf(config));
        m_decoder = createDecoder(config);
    }
    if (m_decoder) {
        LOG(INFO) << "[VIDEO_DEC] VideoDecoderManager initialized successfully, IVideoDecoder*="
                  << static_cast<const void*>(m_decoder.get());
        m_decoder->logIdentity("VideoDecoderManager_after_init");
        return true;
    }
    LOG(ERROR) << "[VIDEO_DEC] Failed to create/initialize decoder for codec: " << config.codecId;
    return false;
}

void VideoDecoderManager::cleanup() {
    LOG(INFO) << "[VIDEO_DEC] VideoDecoderManager::cleanup";
    {
        // The callback goes first, in its own scope, so the callback lock is released before the
        // manager lock is taken. Taking it also waits for a callback that is still running. A new
        // callback must be set before frames can be delivered again.
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_callback = nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_decoder) {
        {
            PipelineLock pipeline(pipelineOf(m_config));
            m_decoder->cleanup();
        }
        m_decoder.reset();
    }
}

void VideoDecoderManager::setFrameCallback(FrameCallback cb) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_callback = std::move(cb);
}

// The callback runs inside reinitializeDecoderCore on the thread that sends packets, with the
// manager lock and the PipelineLock held, so it must not wait for another thread that needs
// either.
void VideoDecoderManager::setCudaTeardownCallback(std::function<void()> cb) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_cudaTeardown = std::move(cb);
}

DecoderStats VideoDecoderManager::getStats() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_decoder ? m_decoder->getStats() : DecoderStats{};
}

bool VideoDecoderManager::usesHardwareDecode() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_decoder && m_decoder->usesHardwareDecode();
}

// From here on sendVideoFrame drops packets of the target codec until one carries an intra
// picture; parameter sets still get through.
void VideoDecoderManager::beginWaitForIntraAnchor() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const bool was = m_waitingForIntraAnchor;
    m_waitingForIntraAnchor = true;
    LOG(WARNING) << "[VIDEO_DEC][SWITCH] beginWaitForIntraAnchor (queue overflow recovery) was_waiting=" << was
                 << " now_waiting=1 codec=" << codecName(m_config.codecId);
}

bool VideoDecoderManager::takeKeyFrameRequest() {
    // Reading and clearing in one atomic step reports a request once, and without the manager lock
    // the caller does not have to wait for a decode in progress.
    return m_keyFrameRequestPending.exchange(false);
}

PacketTiming VideoDecoderManager::getLastPacketTiming() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_timing;
}

bool VideoDecoderManager::acceptFrame(const AVFrame* frame) const {
    // Without a render device there is no restriction on the format; the list below applies only
    // when frames are to be drawn on one.
    if (!m_config.renderDevice.present()) return true;
    switch (frame->format) {
        case AV_PIX_FMT_VAAPI:     // drawn in place
        case AV_PIX_FMT_YUV420P:   // CPU pictures handed on as they are
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_BGRA:      // upload frames
        case AV_PIX_FMT_NV12:
            return true;
        case AV_PIX_FMT_CUDA: {
            if (!caps::isTrueColorDecodeUsable(nullptr) || !frame->hw_frames_ctx) return false;
            const auto* fc = reinterpret_cast<const AVHWFramesContext*>(frame->hw_frames_ctx->data);
            // The frame's own format says only CUDA, so the layout comes from sw_format of its
            // frames context. Both chroma shifts must be 0, which means full-resolution chroma;
            // 4:2:0 has 1 and 1 and is refused.
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fc->sw_format);
            return d && d->log2_chroma_w == 0 && d->log2_chroma_h == 0;
        }
        default:
            return false;
    }
}

void VideoDecoderManager::freeEntries(std::vector<DecodedEntry>& entries, const DecoderConfig& config) {
    for (auto& e : entries) {
        if (e.frame) freeFrame(e.frame, pipelineOf(config));
        e.frame = nullptr;
    }
    // clear keeps the capacity, which is what makes the list worth returning to m_spareEntries.
    entries.clear();
}

// Sends one packet and drains the decoder. True means the packet was accepted, even if no frame
// came out; false is returned only before the receive loop, so entries is then empty. The caller
// holds the manager lock.
bool VideoDecoderManager::processDecodeTask(const DecodeTask& task, std::vector<DecodedEntry>& entries) {
    m_timing = PacketTiming{};
    entries.clear();
    if (!m_decoder || !task.frame || task.frame->payload.empty()) {
        LOG(ERROR) << "[VIDEO_DEC] Invalid decoder or frame in processDecodeTask";
        return false;
    }
    const int64_t sendStart = nowNs();
    const bool sent = m_decoder->sendPacket(task.frame->payload.data(), task.frame->payload.size(), task.pts);
    m_timing.sendMs = wholeMs(nowNs() - sendStart);
    if (!sent) {
        const int32_t rc = m_decoder->getStats().lastAvError;
        // libavcodec answers a packet of parameter sets alone with "invalid
        // data": the caller expects that and says so in the log.
        if (task.parameterSetsOnly && rc == AVERROR_INVALIDDATA) return false;
        if (rc == 0) {
            LOG(ERROR) << "[VIDEO_DEC] Failed to send packet to decoder";
        } else {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(rc, text, sizeof text);
            LOG(ERROR) << "[VIDEO_DEC] Failed to send packet to decoder: " << rc << " (" << text << ")";
        }
        return false;
    }
    int64_t receiveNs = 0;
    int count = 0;
    // One packet can release several frames, so the loop runs until receiveFrame returns null.
    // That last call counts towards receiveMs but not towards the three per-frame sums.
    for (;;) {
        const int64_t t0 = nowNs();
        AVFrame* frame = m_decoder->receiveFrame();
        receiveNs += nowNs() - t0;
        if (!frame) break;
        const DecoderStats s = m_decoder->getStats();
        m_timing.poolGetMs += static_cast<int32_t>(s.poolGetMs);
        m_timing.avReceiveMs += static_cast<int32_t>(s.receiveMs);
        m_timing.processMs += static_cast<int32_t>(s.processMs);
        ++count;
        if (acceptFrame(frame)) {
            DecodedEntry e;
            e.backlog = task.backlog;
            // A transmission delay of 0 counts as unknown, and the time since enqueueNs stands in
            // for it: 12,700,000 ns elapsed gives 12 ms.
            e.latencyMs = task.transmissionDelayMs != 0 ? task.transmissionDelayMs
                                                        : (nowNs() - task.enqueueNs) / 1000000;
            e.frame = frame;
            entries.push_back(e);
        } else {
            static EveryN every(30);
            if (every.hit())
                LOG(WARNING) << "[VIDEO_DEC] frame callback skipped, expected a presentable frame (VAAPI, yuv420p, "
                                "bgra/nv12 upload, or CUDA only for true-color YUV444), got format="
                             << (av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format))
                                     ? av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format))
                                     : "?");
            // A refused frame never reaches the list, so it has to be freed here. It has already
            // been counted, so the message about no output stays quiet.
            freeFrame(frame, pipelineOf(m_config));
        }
    }
    m_timing.receiveMs = wholeMs(receiveNs);
    if (count == 0) {
        static EveryN every(300);
        if (every.hit())
            LOG(INFO) << "[VIDEO_DEC] No frame output for this packet yet (pts=" << task.pts
                      << "), normal when decoder buffers";
    }
    return true;
}

// Replaces the decoder. On failure m_decoder stays null and m_config keeps its old values. The
// caller holds both the manager lock and the PipelineLock.
bool VideoDecoderManager::reinitializeDecoderCore(const DecoderConfig& config) {
    // Has to come before the decoder's cleanup, so that whatever depends on its CUDA context can
    // be released while the decoder still exists.
    if (m_decoder && dynamic_cast<NvCudaHardwareDecoder*>(m_decoder.get()) && m_cudaTeardown) m_cudaTeardown();
    if (m_decoder) {
        m_decoder->cleanup();
        m_decoder.reset();
    }
    m_decoder = createDecoder(config);
    if (!m_decoder) {
        LOG(ERROR) << "[VIDEO_DEC] reinitializeDecoderCore: create/initialize decoder failed";
        return false;
    }
    m_config = config;
    // A fresh decoder has no reference pictures, so decoding has to begin again at an intra
    // picture.
    m_waitingForIntraAnchor = true;
    m_staleCodecSinceNs = 0;
    return true;
}

// True also covers packets dropped on purpose, for a stale codec or while waiting for an intra
// picture. False means bad input, no decoder, a failed rebuild or retry, or an exception.
bool VideoDecoderManager::sendVideoFrame(std::shared_ptr<RawVideoFrame> frame, int64_t transmissionDelayMs,
                                         int32_t backlog) {
    if (!frame || frame->payload.empty()) {
        LOG(WARNING) << "[VIDEO_DEC] Invalid frame data: frame is null or buffer is empty";
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_timing = PacketTiming{};
        return false;
    }
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    DecodeTask task;
    // Borrowed pointer: the shared_ptr parameter keeps the packet alive until this call returns.
    task.frame = frame.get();
    task.transmissionDelayMs = transmissionDelayMs;
    task.backlog = backlog;
    task.pts = frame->pts;
    // Taken after the lock is acquired, so time spent waiting for the lock is not part of the
    // fallback latency.
    task.enqueueNs = nowNs();
    std::vector<DecodedEntry> entries;
    // Borrows the spare list; each early return below swaps it back so its capacity is not lost.
    entries.swap(m_spareEntries);
    bool result = false;
    try {
        if (!m_decoder) {
            LOG(ERROR) << "[VIDEO_DEC] VideoDecoderManager::sendVideoFrame: decoder null";
            m_spareEntries.swap(entries);
            return false;
        }
        const VideoPacketProbe probe = probeVideoPacket(frame->payload.data(), frame->payload.size());
        const int target = m_config.codecId;
        // A codec ID of 0 means the probe could not tell. Such a packet is not treated as stale,
        // and it does not reset the stale timer either.
        if (probe.codecId != 0 && probe.codecId != target) {
            static EveryN every(30);
            if (every.hit())
                LOG(INFO) << "[VIDEO_DEC][SWITCH] drop stale codec packet bitstream=" << codecName(probe.codecId)
                          << " target=" << codecName(target) << " parameter_sets=" << probe.hasParameterSets
                          << " intra=" << probe.hasIntra;
            const int64_t now = nowNs();
            // Zero marks that no stale run is in progress. With an HEVC target and a first stale
            // packet at 10.0 s, one at 11.4 s is just dropped, while one at 11.6 s exceeds the 1.5
            // s limit and is reported.
            if (m_staleCodecSinceNs == 0) {
                m_staleCodecSinceNs = now;
            } else if (target == kCodecHevc && now - m_staleCodecSinceNs > 1500000000LL) {
                caps::reportRuntimeFailure(caps::RuntimeFailureCloudCodecMismatch,
                                           "cloud keeps sending H264 while H265 requested");
            }
            m_spareEntries.swap(entries);
            return true;
        }
        if (probe.codecId == target) m_staleCodecSinceNs = 0;

        if (m_waitingForIntraAnchor) {
            if (probe.codecId != 0 && probe.hasIntra) {
                m_waitingForIntraAnchor = false;
                // Parameter sets without an intra picture are fed to the decoder below, but the
                // wait stays on, so a following inter picture is still dropped.
                LOG(INFO) << "[VIDEO_DEC][SWITCH] target intra anchor received, resume decode codec="
                          << codecName(target) << " pts=" << task.pts;
            } else if (probe.codecId != 0 && probe.hasParameterSets) {
                LOG(INFO) << "[VIDEO_DEC][SWITCH] waiting: feed parameter sets only codec=" << codecName(target)
                          << " pts=" << task.pts;
            } else {
                // A decoder that joins a running stream waits for its next
                // key frame, which has been asked for: the log file's.
                LOG(INFO) << "[VIDEO_DEC][SWITCH] waiting IDR/CRA, DROP packet at decoder target="
                             << codecName(target) << " probe_codec=" << codecName(probe.codecId)
                             << " param_sets=" << probe.hasParameterSets << " intra=" << probe.hasIntra
                             << " pts=" << task.pts << " bytes=" << frame->payload.size();
                m_spareEntries.swap(entries);
                return true;
            }
        }

        task.parameterSetsOnly = probe.hasParameterSets && !probe.hasPicture;
        result = processDecodeTask(task, entries);
        if (!result && task.parameterSetsOnly &&
            m_decoder->getStats().lastAvError == AVERROR_INVALIDDATA) {
            // libavcodec's H.264 decoder keeps the parameter sets of a packet
            // without a picture but answers "no frame" (invalid data): not a
            // broken decoder, so no rebuild, which would drop those sets.
            LOG(INFO) << "[VIDEO_DEC][SWITCH] parameter sets kept, packet had no picture codec=" << codecName(target)
                      << " pts=" << task.pts;
            result = true;
        }
        if (!result) {
            LOG(WARNING) << "[VIDEO_DEC] VideoDecoderManager::sendVideoFrame: decode failed, try reinitialize and "
                            "retry once";
            // Changes go into a copy, so m_config keeps describing the old decoder until the
            // rebuild has succeeded.
            DecoderConfig copy = m_config;
            bool nvdecHevcFailure = false;
            if (target == kCodecHevc && dynamic_cast<NvCudaHardwareDecoder*>(m_decoder.get())) {
                nvdecHevcFailure = true;
                int w = 0, h = 0;
                // Must be read before the rebuild destroys this decoder. With 1920x1080 configured
                // and a coded size of 2560x1440, the new decoder is built for 2560x1440; a size of
                // 0x0 fails the range check and the configured one stays.
                m_decoder->codedSize(&w, &h);
                if (w >= 1 && w <= 16384 && h >= 1 && h <= 16384 && (w != copy.width || h != copy.height)) {
                    LOG(INFO) << "[VIDEO_DEC][RES] recover with libavcodec coded size " << copy.width << "x"
                              << copy.height << " -> " << w << "x" << h;
                    copy.width = w;
                    copy.height = h;
                }
            }
            freeEntries(entries, m_config);
            bool rebuilt = false;
            if (target != kCodecH264 && target != kCodecHevc) {
                LOG(ERROR) << "[VIDEO_DEC] reinitializeDecoderCore: unsupported codec " << target;
            } else {
                LOG(INFO) << "[VIDEO_DEC] reinitializeDecoderCore coded=" << copy.width << "x" << copy.height
                          << " profile_hint=" << copy.h264FfProfileHint;
                // Held over teardown, cleanup and creation together, and released at the end of
                // this block, before the retry.
                PipelineLock pipeline(pipelineOf(copy));
                rebuilt = reinitializeDecoderCore(copy);
            }
            if (!rebuilt) {
                LOG(ERROR) << "[VIDEO_DEC] VideoDecoderManager::sendVideoFrame: reinitializeDecoderCore failed";
                m_spareEntries.swap(entries);
                return false;
            }
            // The new decoder knows nothing of earlier packets, so only a packet with parameter
            // sets or an intra picture is worth sending again. Any other is given up, and the call
            // still succeeds because the decoder is usable.
            if (probe.hasParameterSets || probe.hasIntra) {
                result = processDecodeTask(task, entries);
                // reinitializeDecoderCore has just turned the wait on. A decoded intra picture
                // ends it; parameter sets alone do not.
                if (result && probe.hasIntra) m_waitingForIntraAnchor = false;
            } else {
                result = true;
                if (nvdecHevcFailure) {
                    m_keyFrameRequestPending = true;
                    LOG(INFO) << "[VIDEO_DEC][SWITCH] CUDA decoder rebuilt without intra anchor; request IDR/CRA";
                }
            }
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << "[VIDEO_DEC] Exception during decode task processing: " << e.what();
        freeEntries(entries, m_config);
        m_spareEntries.swap(entries);
        return false;
    } catch (...) {
        LOG(ERROR) << "[VIDEO_DEC] Unknown exception during decode task processing";
        freeEntries(entries, m_config);
        m_spareEntries.swap(entries);
        return false;
    }
    // Once the lock is released another thread may change m_config, yet delivery still needs the
    // pipeline mutex these frames belong to.
    const DecoderConfig snapshot = m_config;
    // The callback lock must not be taken while this one is held. Releasing it also lets other
    // threads query the manager while the callback runs.
    lock.unlock();
    deliverDecodedFrames(entries, snapshot);
    lock.lock();
    // The list returns empty from delivery, and the larger of the two buffers is kept.
    if (entries.capacity() > m_spareEntries.capacity()) m_spareEntries.swap(entries);
    return result;
}

void VideoDecoderManager::deliverDecodedFrames(std::vector<DecodedEntry>& entries, const DecoderConfig& snapshot) {
    if (entries.empty()) return;
    int64_t totalNs = 0;
    {
        // Held during the callbacks and not recursive, so a callback must not call
        // setFrameCallback or cleanup on this manager.
        std::lock_guard<std::mutex> cbLock(m_callbackMutex);
        for (auto& e : entries) {
            AVFrame* frame = e.frame;
            e.frame = nullptr;
            if (!m_callback) {
                LOG(WARNING) << "[VIDEO_DEC] VideoDecoderManager: no frame callback, dropping decoded frame";
                freeFrame(frame, pipelineOf(snapshot));
                continue;
            }
            // Uses the steady clock directly because nowNs needs the manager lock, which is not
            // held here.
            const auto t0 = std::chrono::steady_clock::now();
            try {
                m_callback(frame, e.latencyMs, e.backlog);
            } catch (const std::exception& ex) {
                LOG(ERROR) << "[VIDEO_DEC] Exception in frame callback: " << ex.what();
                freeFrame(frame, pipelineOf(snapshot));
            } catch (...) {
                LOG(ERROR) << "[VIDEO_DEC] Unknown exception in frame callback";
                freeFrame(frame, pipelineOf(snapshot));
            }
            totalNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                           .count();
        }
        entries.clear();
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The sum is converted once: two callbacks of 0.6 ms each give 1 ms, where converting them
    // singly would give 0.
    m_timing.callbackMs = wholeMs(totalNs);
}

}  // namespace vlplayer
