// The in-game panel's mute heard through a real play window: the process-wide
// media session plays through SDL's disk driver, whose file holds exactly what
// the device played. Its own program, so the session's renderer opens on the
// disk driver from its first open (the other play-window tests run without
// an audio subsystem).
#include <SDL.h>
#include <sys/stat.h>

#include <QPushButton>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ctrls/gamecontrolpanelwidget.h"
#include "player/SdlAudioRender.h"
#include "player/rtc_client.h"
#include "playwin_fixture.h"
#include "support/temp_data_dir.h"

namespace playtest {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kFrameBytes = 1920;  // 10 ms of 48 kHz stereo s16: one device buffer

// PCM whose every byte is non-zero, so sound is never taken for silence.
Bytes pcm(unsigned seed) {
    Bytes b(kFrameBytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(1 + (seed * 131 + i) % 251);
    return b;
}

// The device buffers of `file` that hold sound, concatenated; `silent` counts the rest.
Bytes soundBlocks(const Bytes& file, size_t* silent) {
    Bytes out;
    *silent = 0;
    for (size_t off = 0; off + kFrameBytes <= file.size(); off += kFrameBytes) {
        bool any = false;
        for (size_t i = off; i < off + kFrameBytes && !any; ++i) any = file[i] != 0;
        if (any)
            out.insert(out.end(), file.begin() + long(off), file.begin() + long(off + kFrameBytes));
        else
            ++*silent;
    }
    return out;
}

class PanelAudioTest : public PlayWindowTest {
protected:
    void SetUp() override {
        PlayWindowTest::SetUp();
        if (IsSkipped()) return;
        m_file = m_dir.path() + "/out.raw";
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", m_file.c_str(), 1);
        ::setenv("SDL_DISKAUDIODELAY", "1", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
        window = createdWindow();
        panel = GameControlPanelWidget::of(window.get());
        ASSERT_NE(panel, nullptr);
        ASSERT_NE(window->rtcClient(), nullptr);
        audio = window->rtcClient()->getAudioRenderer();
        ASSERT_NE(audio, nullptr);
    }
    void TearDown() override {
        window.reset();
        PlayWindowTest::TearDown();
    }
    // What the media library hands the session: decoded PCM.
    void deliver(const Bytes& b) { window->rtcClient()->onAudioData(b.data(), int32_t(b.size()), 0, 48000, 2); }
    Bytes fileBytes() {
        std::ifstream in(m_file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    off_t fileSize() {
        struct stat st {};
        return ::stat(m_file.c_str(), &st) == 0 ? st.st_size : 0;
    }

    vltest::TempDir m_dir{"vlpanelaudio"};
    std::string m_file;
    std::shared_ptr<GameDisplayWidget> window;
    GameControlPanelWidget* panel = nullptr;
    vlplayer::SdlAudioRender* audio = nullptr;
};

TEST_F(PanelAudioTest, MuteWritesSilenceAndUnmuteBringsTheSoundBack) {
    ASSERT_TRUE(vltest::pumpUntil([&] { return audio->deviceId() != 0 && !audio->isOpening(); }, 10000));
    panel->showPanel();

    panel->muteButton()->click();
    ASSERT_TRUE(audio->isMuted());
    EXPECT_EQ(audio->volume(), 0);
    for (unsigned i = 0; i < 20; ++i) deliver(pcm(i));
    EXPECT_EQ(audio->queuedFrameCount(), 0u) << "muted sound never reaches the device";
    // The device keeps running while muted: its buffers reach the file
    // (once the file's stdio buffer fills), however slow the machine is.
    const off_t before = fileSize();
    ASSERT_TRUE(vltest::pumpUntil([&] { return fileSize() > before; }, 10000));

    panel->muteButton()->click();
    ASSERT_FALSE(audio->isMuted());
    EXPECT_EQ(audio->volume(), 128);
    const uint64_t started = audio->framesStarted();
    Bytes heard;
    for (unsigned i = 0; i < 20; ++i) {
        const Bytes b = pcm(100 + i);
        heard.insert(heard.end(), b.begin(), b.end());
        deliver(b);
    }
    // Three silent frames behind the sound: once the device has taken them,
    // every buffer holding sound has been written.
    for (int i = 0; i < 3; ++i) deliver(Bytes(kFrameBytes, 0));
    ASSERT_TRUE(vltest::pumpUntil([&] { return audio->framesStarted() >= started + 23; }, 10000));
    audio->uninit(false);  // closes the device, which flushes the file

    size_t silent = 0;
    const Bytes sound = soundBlocks(fileBytes(), &silent);
    EXPECT_EQ(sound, heard) << "only the frames after unmute are heard, whole and in order";
    EXPECT_GT(silent, 0u);
}

}  // namespace
}  // namespace playtest
