// Real files, read back with real tools: libx264 frames recorded through the
// recorder and decoded again picture for picture; H.264 with AAC through
// CMp4Mux; wave PCM through the movie writer. ffprobe reads every packet and
// `ffmpeg -v error` decodes each file without a complaint.
#include <gtest/gtest.h>

#include <sstream>

#include "avconduit/mp4/mp4_mux.h"
#include "tests/avconduit/mp4/mp4_test_support.h"

namespace {

using namespace RVMediaLibrary;
using mp4test::shellQuote;

// Splits tool output into lines and drops blank ones, so that a comparison or a count is not upset
// by empty lines between sections.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// Error text is merged into the result, so a failure message shows what ffprobe complained of, and
// a complaint with exit status 0 still spoils the caller's comparison. The status uses EXPECT
// because gtest's ASSERT macros cannot be used in a function that returns a value.
std::string probe(const std::string& args, const std::string& path) {
    int status = 0;
    const std::string out = mp4test::runCommand("ffprobe -v error " + args + " " + shellQuote(path) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// `ffmpeg -v error` decodes the whole file and says nothing.
void expectCleanDecode(const std::string& path) {
    // Both checks are needed: ffmpeg can report a damaged frame and still exit with 0, so the
    // empty output is the stricter one. The null output decodes the streams and throws the result
    // away.
    int status = 0;
    const std::string out =
        mp4test::runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "");
}

// pts,dts,duration,size of each packet of one stream.
std::vector<std::vector<long>> packets(const std::string& path, const char* stream) {
    std::vector<std::vector<long>> out;
    for (const std::string& l : lines(probe(std::string("-select_streams ") + stream +
                                                " -show_entries packet=pts,dts,duration,size -of csv=p=0",
                                            path))) {
        // One row per packet, indexed by the callers as 0 pts, 1 dts, 2 duration, 3 size. A field
        // that is not a number, such as N/A, makes stol throw, which fails the test.
        std::vector<long> v;
        std::stringstream ss(l);
        std::string field;
        while (std::getline(ss, field, ',')) v.push_back(std::stol(field));
        out.push_back(v);
    }
    return out;
}

TEST(Mp4Files, RecordedX264FramesDecodeToTheEncodersInput) {
    mp4test::TempDir dir;
    std::vector<uint8_t> raw;
    const int width = 320, height = 240, count = 30;
    // Lossless, so decoded pictures can be compared byte for byte.
    const auto frames = mp4test::makeH264(dir, width, height, count, "-qp 0", &raw);
    ASSERT_EQ(frames.size(), size_t(count));
    // A 4:2:0 picture takes one and a half bytes per pixel: 320 * 240 * 3 / 2 = 115200, times 30
    // pictures. The comparison at the end steps through raw by this size.
    ASSERT_EQ(raw.size(), size_t(count * width * height * 3 / 2));
    ASSERT_TRUE(frames[0].key);

    // x264's first unit is its SPS; the reader finds the picture size in it.
    NALUnit sps;
    ASSERT_TRUE(sps.FindStartCode(frames[0].bytes.data(), frames[0].bytes.size()));
    // The low five bits of a unit's first byte are its type, and 7 is an SPS. This also shows that
    // start points past the start code, as ReadAvcSps is given it directly.
    ASSERT_EQ(sps.start[0] & 0x1F, 7);
    const AvcSpsInfo info = ReadAvcSps(sps.start, sps.length);
    EXPECT_TRUE(info.complete);
    EXPECT_EQ(info.widthPx, uint32_t(width));
    EXPECT_EQ(info.heightPx, uint32_t(height));

    const std::string path = dir.file("debug_capture_video.mp4");
    std::vector<int64_t> timestamps;
    {
        // The recording runs from SaveMP4(1, path) to SaveMP4(0, nullptr), with video enabled in
        // between. The block ends before the file is probed, so the muxer is gone by then.
        Mp4Muxer muxer;
        ASSERT_EQ(muxer.SaveMP4(1, path.c_str()), 0);
        muxer.EnableVideo();
        for (int i = 0; i < count; ++i) {
            // Integer steps of 33, 33 and 34 ms: 1000, 1033, 1066, 1100. Starting at 1000 instead
            // of 0 shows that times in the file count from the first frame.
            timestamps.push_back(1000 + i * 100 / 3);
            EXPECT_EQ(muxer.WriteVideo(frames[size_t(i)].bytes.data(), frames[size_t(i)].key ? 4 : 1, width,
                                       height, int32_t(frames[size_t(i)].bytes.size()), timestamps.back()),
                      0);
        }
        muxer.SaveMP4(0, nullptr);
    }

    // ffprobe prints fields in its own order, not the order asked for, which is why time_base is
    // expected before nb_frames.
    EXPECT_EQ(lines(probe("-show_entries stream=codec_name,width,height,nb_frames,time_base -of default=nw=1", path)),
              (std::vector<std::string>{"codec_name=h264", "width=320", "height=240", "time_base=1/600",
                                        "nb_frames=30"}));
    const auto pk = packets(path, "v");
    ASSERT_EQ(pk.size(), size_t(count));
    // Each sample sits at the previous frame's time; the first two at 0.
    for (int i = 0; i < count; ++i) {
        // Converts milliseconds to 1/600 s, rounding down. Frame 2 takes the time of frame 1: 33 *
        // 600 / 1000 = 19. Frame 4 takes that of frame 3: 100 * 600 / 1000 = 60. Scaling the whole
        // distance from the start keeps rounding losses from adding up.
        const long expected = i == 0 ? 0 : long((timestamps[size_t(i - 1)] - timestamps[0]) * 600 / 1000);
        EXPECT_EQ(pk[size_t(i)][0], expected) << "pts of " << i;
        EXPECT_EQ(pk[size_t(i)][1], expected) << "dts of " << i;
    }
    // The first sample lasts 0 (ffprobe shows it as 1: its reader bumps zero durations).
    mp4test::Box stts;
    // The payload holds 4 bytes of version and flags, a 4-byte entry count, then pairs of sample
    // count and duration. Offsets 8 and 12 are thus the first pair: one sample lasting 0.
    ASSERT_TRUE(mp4test::findBox(mp4test::readFile(path), "moov/trak/mdia/minf/stbl/stts", &stts));
    EXPECT_EQ(mp4test::be32(&stts.payload[8]), 1u);
    EXPECT_EQ(mp4test::be32(&stts.payload[12]), 0u);
    // The last frame starts at 933 ms, 559 units, and its own timestamp is 966 ms, 579 units, so
    // its duration should come to 20.
    EXPECT_EQ(pk[29][0] + pk[29][2], long((timestamps[29] - timestamps[0]) * 600 / 1000))
        << "the last lasts up to its own timestamp";
    expectCleanDecode(path);

    std::vector<std::vector<uint8_t>> pictures;
    ASSERT_TRUE(mp4test::decodeVideo(path, &pictures));
    ASSERT_EQ(pictures.size(), size_t(count));
    // The encoding was lossless, so a single differing byte means the file's samples or their
    // decoder setup were altered on the way.
    const size_t frameBytes = size_t(width * height * 3 / 2);
    for (int i = 0; i < count; ++i)
        EXPECT_TRUE(std::equal(pictures[size_t(i)].begin(), pictures[size_t(i)].end(), raw.begin() + long(i * frameBytes)))
            << "picture " << i;
}

TEST(Mp4Files, H264AndAacThroughCMp4MuxReadBackBothStreams) {
    mp4test::TempDir dir;
    const auto video = mp4test::makeH264(dir, 160, 120, 30, "", nullptr);
    const auto audio = mp4test::makeAac(dir, 24000, 24);
    ASSERT_EQ(video.size(), 30u);
    ASSERT_EQ(audio.size(), 24u);
    const std::string path = dir.file("av.mp4");
    CMp4Mux mux;
    ASSERT_EQ(mux.Open(path.c_str()), 0);
    ASSERT_EQ(mux.AddVideoStream(CMp4Mux::kCodecH264, 160, 120), 0);
    // The results are stream numbers, 0 for video and 1 for audio, and are what WriteSample takes
    // as its first argument below.
    ASSERT_EQ(mux.AddAudioStream(CMp4Mux::kCodecAac, 24000, 1), 1);
    // Fed as they would arrive: by time, interleaved.
    size_t v = 0, a = 0;
    while (v < video.size() || a < audio.size()) {
        // An AAC frame of 1024 samples lasts 42.67 ms. Working from the frame number avoids drift:
        // frame 3 starts at 3 * 1024 * 1000 / 24000 = 128, where adding up 42 would give 126.
        const int64_t vt = int64_t(v) * 33, at = int64_t(a) * 1024 * 1000 / 24000;
        // Video goes first on a tie, and once one stream runs out the other is drained. The order
        // begins v 0, a 0, v 33, a 42, v 66, a 85.
        if (v < video.size() && (a >= audio.size() || vt <= at)) {
            mux.WriteSample(0, video[v].bytes.data(), int32_t(video[v].bytes.size()), vt, vt + 33);
            ++v;
        } else {
            mux.WriteSample(1, audio[a].data(), int32_t(audio[a].size()), at, at + 1024 * 1000 / 24000);
            ++a;
        }
    }
    mux.RemoveStream(0);
    mux.RemoveStream(0);
    mux.Close();

    EXPECT_EQ(lines(probe("-show_entries stream=codec_name,nb_frames -of default=nw=1", path)),
              (std::vector<std::string>{"codec_name=h264", "nb_frames=30", "codec_name=aac", "nb_frames=24"}));
    const auto ap = packets(path, "a");
    ASSERT_EQ(ap.size(), 24u);
    // Matching sizes show that an AAC frame stays one packet, neither split, merged nor padded.
    for (size_t i = 0; i < ap.size(); ++i) EXPECT_EQ(size_t(ap[i][3]), audio[i].size()) << i;
    EXPECT_EQ(packets(path, "v").size(), 30u);
    expectCleanDecode(path);
}

TEST(Mp4Files, WavePcmThroughTheMovieWriterDecodesToItsSamples) {
    mp4test::TempDir dir;
    const std::string path = dir.file("pcm.mp4");
    std::vector<uint8_t> pcm;
    {
        CMuxOutputFile file(path.c_str());
        // Writes through the file, so it is declared after it and destroyed first.
        MovieWriter movie(&file);
        MuxMediaType type;
        type.majorType = kMuxAudio;
        type.subType = 1;
        type.format = {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0, 4, 0, 16, 0, 0, 0};
        TrackWriter* track = movie.AddTrack(type);
        ASSERT_NE(track, nullptr);
        for (int s = 0; s < 50; ++s) {  // 20 ms each: 960 frames of 4 bytes
            std::vector<uint8_t> block;
            for (int i = 0; i < 960 * 2; ++i) {
                // The index runs on across blocks, so a lost, repeated or swapped block breaks the
                // pattern. Values stay between -10000 and 9999, well within 16 bits.
                const int16_t v = int16_t((s * 1920 + i) * 37 % 20000 - 10000);
                // Low byte first, the little-endian order that s16le names in the decode below.
                block.push_back(uint8_t(v));
                block.push_back(uint8_t(v >> 8));
            }
            pcm.insert(pcm.end(), block.begin(), block.end());
            MediaSamplePtr sample(new CMediaSample);
            sample->AssignData(block.data(), int32_t(block.size()));
            sample->SetTimes(20 * s, 20 * s + 20);
            sample->SetKeyFrame(true);
            track->AddSample(std::move(sample));
        }
        // The track is told that no more samples will come before the movie is closed, and Close
        // must succeed before the file is worth probing.
        track->EndOfStream();
        ASSERT_EQ(movie.Close(nullptr), 0);
    }
    // The test states the rate and channel count nowhere but in type.format, so these values must
    // have come from there.
    EXPECT_EQ(lines(probe("-show_entries stream=codec_name,sample_rate,channels -of default=nw=1", path)),
              (std::vector<std::string>{"codec_name=pcm_s16le", "sample_rate=48000", "channels=2"}));
    expectCleanDecode(path);
    int status = 0;
    // Unlike the other commands, this one leaves stderr out of the result: stdout carries raw
    // samples, and a message mixed in would corrupt them.
    const std::string decoded = mp4test::runCommand(
        "ffmpeg -nostdin -v error -i " + shellQuote(path) + " -f s16le -", &status);
    ASSERT_EQ(status, 0);
    // 50 blocks of 3840 bytes make 192000; an equal size rules out dropped or padded samples at
    // either end.
    EXPECT_EQ(decoded.size(), pcm.size());
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), reinterpret_cast<const uint8_t*>(decoded.data())));
}

}  // namespace
