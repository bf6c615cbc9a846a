// 500 joins and leaves of one extra channel while the application pushes
// video and audio into it and the other member sends video at it, over the
// stand-in channel server. Meant for the sanitizer runs: a holder stopped
// while its encoders, its transport and the pushes are busy must leave
// nothing behind and touch nothing released.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "avconduit/multichannel/multi_channel_mgr.h"
#include "avconduit/records/capture_video_frame.h"
#include "keelbase/log.h"
#include "keelbase/test_helpers.h"
#include "multichannel_test_support.h"
#include "standin/channel_relay.h"

using namespace RVMediaLibrary;
using namespace mctest;

namespace {

TEST(MultiChannelStressTest, FiveHundredJoinLeaveCyclesWhilePushingAndReceiving) {
    RV::Log::setLogLevel(RV::LOG_LEVEL_ERROR);
    vlstandin::ChannelRelay relay(3);
    RecordingVideoProcessor video;
    IAudioProcessor audio;
    MultiChannelMgr mgr(&audio, &video);
    MIEUploadConfig upload;
    upload.video.encodeWidth = 64;
    upload.video.encodeHeight = 48;
    upload.video.minVideoBitrateInbps = 100000;
    upload.video.maxVideoBitrateInbps = 300000;
    upload.video.fps = 30;
    mgr.setUploadConfig(upload);

    JoinChannelExConfig join = joinConfig("abc", 42, relay.serverText());
    join.options.publishCustomVideoTrack = true;
    join.options.publishCustomAudioTrack = true;
    const std::string joinBytes = bytesOf(join);
    MultiChannelEvent leave;
    leave.channelId = "abc";
    leave.uid = 42;
    const std::string leaveBytes = bytesOf(leave);

    CaptureVideoFrame record;
    record.pixelFormat = 1;
    record.stride = 64;
    record.width = 64;
    record.height = 48;
    const std::string recordBytes = bytesOf(record);
    const std::string picture(64 * 48 * 3 / 2, '\x40');
    const std::vector<int16_t> pcm(480, 1000);
    VideoHead head;
    head.iFrameType = 4;
    const std::string remoteVideo =
        le32(1) + mediaBody(head, std::string("\x00\x00\x00\x01\x67\x42\x00\x1f\xe9\x00\x00\x00\x01\x68\xce\x3c\x80"
                                              "\x00\x00\x00\x01\x65\x88",
                                              23));

    std::atomic<bool> running{true};
    std::thread pusher([&] {
        while (running.load()) {
            mgr.pushVideoFrameEx(picture.data(), static_cast<int>(picture.size()), recordBytes.data(),
                                 static_cast<int>(recordBytes.size()), 0, "abc42");
            mgr.pushAudioFrameEx(reinterpret_cast<const int8_t*>(pcm.data()), 480, 48000, 1, 2, "abc42");
            MIEPushEncodedAudioData frame;
            frame.payload = "opus";
            mgr.pushEncodedAudioData(frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread sender([&] {
        while (running.load()) {
            relay.sendData(42, 43, remoteVideo);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    for (int cycle = 0; cycle < 500; ++cycle) {
        mgr.HandleMultiChannelEvent(200, joinBytes, static_cast<int>(joinBytes.size()));
        if (cycle % 25 == 0) {
            // Now and then a linked channel, so its encoders and pusher run.
            EXPECT_TRUE(kbtest::eventually([&] { return relay.members("abc").size() == 1; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        mgr.HandleMultiChannelEvent(201, leaveBytes, static_cast<int>(leaveBytes.size()));
        ASSERT_EQ(mgr.holderCount(), 0u);
    }
    running = false;
    pusher.join();
    sender.join();
    EXPECT_TRUE(kbtest::eventually([&] { return relay.members("abc").empty(); }));
    RV::Log::setLogLevel(RV::LOG_LEVEL_DEBUG);
}

}  // namespace
