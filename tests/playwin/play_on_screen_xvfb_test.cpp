// The play window as a person sees and uses it on the X server, at the
// device pixel ratio the test runs at (Qt's QT_SCALE_FACTOR: 1, and in the
// scaled ctest entries 1.25, 1.5 and 2): where a click lands on the remote
// screen, the window's first size against the screen, full screen toggled
// back and forth and the picture and overlay through it and a takeover, and
// the picture coming back when a window over it goes;
// and on a 1920 x 1080 screen that scaling makes small in logical pixels.
// Positions on the X server are device pixels; Qt's geometry is logical.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QScreen>
#include <QWindow>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloudgame_client.pb.h"
#include "common/app_config.h"
#include "common/cursor_helper.h"
#include "ctrls/gamecontrolpanelwidget.h"
#include "decode_fixture.h"
#include "form/confirmwidget.h"
#include "input/xtest_driver.h"
#include "input_control.pb.h"
#include "player/SdlVideoRender.h"
#include "player/VideoDecoderFactory.h"
#include "player/game_play_manager.h"
#include "player/raw_video_frame.h"
#include "xtest_play_fixture.h"
#include "signal/tcpbiz.h"
#include "support/hang_watchdog.h"
#include "support/temp_data_dir.h"
#include "support/test_programs.h"

namespace playtest {
namespace {

namespace pb = com::velarodn::proto;

// What the client does at once and bounds no further: a panel shown on its
// hotkey, a window restacked, a redraw of an uncovered picture. The wait is
// for a loaded machine running the sanitizer build, where a busy thread gets
// a fifth of a core.
constexpr int kShowWaitMs = 30000;

// One X connection of the test's own, for what Qt does not tell in device
// pixels: where a window is on the root, and what the screen shows.
class ScreenReader {
public:
    ScreenReader() : m_c(xcb_connect(nullptr, nullptr)) {}
    ~ScreenReader() { xcb_disconnect(m_c); }

    // The screen's size, device pixels.
    QSize rootSize() {
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        return QSize(s->width_in_pixels, s->height_in_pixels);
    }

    // The window's area on the root window, device pixels.
    QRect onRoot(const QWidget& w) { return onRoot(static_cast<unsigned long>(w.winId())); }
    QRect onRoot(unsigned long window) {
        const auto id = static_cast<xcb_window_t>(window);
        auto* geo = xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, id), nullptr);
        auto* at = xcb_translate_coordinates_reply(m_c, xcb_translate_coordinates(m_c, id, root(), 0, 0), nullptr);
        QRect r;
        if (geo && at) r = QRect(at->dst_x, at->dst_y, geo->width, geo->height);
        std::free(geo);
        std::free(at);
        return r;
    }

    // The screen's pixels in `r` (root, device pixels) as 0xRRGGBB.
    std::vector<uint32_t> grab(const QRect& r) {
        std::vector<uint32_t> out;
        auto* image = xcb_get_image_reply(
            m_c,
            xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<int16_t>(r.x()),
                          static_cast<int16_t>(r.y()), static_cast<uint16_t>(r.width()),
                          static_cast<uint16_t>(r.height()), ~0u),
            nullptr);
        if (image == nullptr) return out;
        const size_t n = static_cast<size_t>(r.width()) * static_cast<size_t>(r.height());
        if (static_cast<size_t>(xcb_get_image_data_length(image)) >= n * 4) {
            const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
            out.reserve(n);
            for (size_t i = 0; i < n; ++i) out.push_back(data[i] & 0xffffffu);
        }
        std::free(image);
        return out;
    }

    // Where the window, or the frame a window manager put it in, stands
    // among the root's children: higher is nearer the viewer; -1 unknown.
    int stackPosition(unsigned long window) {
        xcb_window_t top = static_cast<xcb_window_t>(window);
        for (;;) {
            auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, top), nullptr);
            if (tree == nullptr) return -1;
            const xcb_window_t parent = tree->parent;
            std::free(tree);
            if (parent == root() || parent == XCB_NONE) break;
            top = parent;
        }
        auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, root()), nullptr);
        if (tree == nullptr) return -1;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        int position = -1;
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            if (children[i] == top) position = i;
        std::free(tree);
        return position;
    }

    // The window's parent on the server (0: none, or no such window), and
    // whether it is mapped with every window above it.
    xcb_window_t parentOf(unsigned long window) {
        auto* tree = xcb_query_tree_reply(m_c, xcb_query_tree(m_c, static_cast<xcb_window_t>(window)), nullptr);
        const xcb_window_t parent = tree != nullptr ? tree->parent : 0;
        std::free(tree);
        return parent;
    }
    bool viewable(unsigned long window) {
        auto* a = xcb_get_window_attributes_reply(
            m_c, xcb_get_window_attributes(m_c, static_cast<xcb_window_t>(window)), nullptr);
        const bool shown = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return shown;
    }

    // Whether a window manager has announced itself on the root.
    bool windowManagerRunning() {
        const char* name = "_NET_SUPPORTING_WM_CHECK";
        auto* atom = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        if (atom == nullptr) return false;
        auto* prop = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, root(), atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool running = prop != nullptr && xcb_get_property_value_length(prop) == 4;
        std::free(prop);
        std::free(atom);
        return running;
    }

private:
    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root; }
    xcb_connection_t* m_c;
};

// The share of pixels two grabs agree on, each channel within `tolerance`.
double sameShare(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int tolerance = 6) {
    if (a.empty() || a.size() != b.size()) return 0.0;
    size_t same = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        bool close = true;
        for (int shift : {0, 8, 16}) {
            const int ca = static_cast<int>((a[i] >> shift) & 0xff), cb = static_cast<int>((b[i] >> shift) & 0xff);
            close = close && std::abs(ca - cb) <= tolerance;
        }
        same += close ? 1 : 0;
    }
    return static_cast<double>(same) / static_cast<double>(a.size());
}

// The colour of the small fixture's first picture at (x, y) of its own
// pixels, from the decoder's output, as 0xRRGGBB: BT.601 with limited range,
// what an untagged H.264 picture is drawn with. Empty where the picture is
// not flat around the point (an edge between bars, the text), since scaling
// blends colours there.
std::optional<uint32_t> firstPictureColour(int x, int y) {
    const decodetest::Fixture& fx = decodetest::fixture(decodetest::h264Small());
    const int w = fx.spec.width, h = fx.spec.height;
    if (fx.cliDecode.size() < fx.pictureBytes || x < 0 || y < 0 || x >= w || y >= h) return std::nullopt;
    const uint8_t* yPlane = fx.cliDecode.data();
    const uint8_t* uPlane = yPlane + static_cast<size_t>(w) * h;
    const uint8_t* vPlane = uPlane + static_cast<size_t>(w / 2) * (h / 2);
    // Flat: every sample within 4 luma pixels (2 chroma ones) is within 8.
    auto flat = [](const uint8_t* plane, int pw, int ph, int cx, int cy, int r) {
        int lo = 255, hi = 0;
        for (int j = std::max(0, cy - r); j <= std::min(ph - 1, cy + r); ++j) {
            for (int i = std::max(0, cx - r); i <= std::min(pw - 1, cx + r); ++i) {
                const int v = plane[static_cast<size_t>(j) * static_cast<size_t>(pw) + static_cast<size_t>(i)];
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        return hi - lo <= 8;
    };
    if (!flat(yPlane, w, h, x, y, 4) || !flat(uPlane, w / 2, h / 2, x / 2, y / 2, 2) ||
        !flat(vPlane, w / 2, h / 2, x / 2, y / 2, 2))
        return std::nullopt;
    const double luma = 1.164 * (yPlane[static_cast<size_t>(y) * w + x] - 16);
    const size_t c = static_cast<size_t>(y / 2) * static_cast<size_t>(w / 2) + static_cast<size_t>(x / 2);
    const double u = uPlane[c] - 128.0, v = vPlane[c] - 128.0;
    auto clamp = [](double value) { return static_cast<uint32_t>(std::lround(std::min(255.0, std::max(0.0, value)))); };
    return clamp(luma + 1.596 * v) << 16 | clamp(luma - 0.392 * u - 0.813 * v) << 8 | clamp(luma + 2.017 * u);
}

// Where a grab shows the small fixture's first picture: at the flat places
// of the picture (its colour bars) the screen has the frame's colours.
// `picture` is a grab of `client` (root pixels), `shown` the picture's
// rectangle in it.
struct FrameMatch {
    size_t flat = 0, same = 0;
    double share() const { return flat > 0 ? static_cast<double>(same) / static_cast<double>(flat) : 0.0; }
};
FrameMatch matchFirstPicture(const std::vector<uint32_t>& picture, const QRect& client, const QRect& shown) {
    const decodetest::Fixture& fx = decodetest::fixture(decodetest::h264Small());
    FrameMatch match;
    if (picture.size() != static_cast<size_t>(client.width()) * static_cast<size_t>(client.height())) return match;
    for (int gy = 0; gy < 24; ++gy) {
        for (int gx = 0; gx < 32; ++gx) {
            const int x = shown.left() + (2 * gx + 1) * shown.width() / 64;
            const int y = shown.top() + (2 * gy + 1) * shown.height() / 48;
            const auto want = firstPictureColour((x - shown.left()) * fx.spec.width / shown.width(),
                                                 (y - shown.top()) * fx.spec.height / shown.height());
            if (!want) continue;
            ++match.flat;
            const uint32_t got = picture[static_cast<size_t>(y - client.y()) * static_cast<size_t>(client.width()) +
                                         static_cast<size_t>(x - client.x())];
            match.same += sameShare({got}, {*want}, 24) == 1.0 ? 1 : 0;
        }
    }
    return match;
}

class PlayOnScreen : public XTestPlayWindowTest {
protected:
    void SetUp() override {
        XTestPlayWindowTest::SetUp();
        if (IsSkipped()) return;
        dpr = QGuiApplication::primaryScreen()->devicePixelRatio();
    }

    // A created window with the keyboard, its first frame on the screen.
    std::shared_ptr<GameDisplayWidget> playingWindow() {
        auto w = activeWindow();
        showFirstFrame(w);
        return w;
    }
    // The stream's key frame, handed over from a thread of its own as the
    // media library's callback does.
    static void feedKeyFrame(const std::shared_ptr<GameDisplayWidget>& w) {
        const auto& fx = decodetest::fixture(decodetest::h264Small());
        std::thread worker([&] {
            auto frame = std::make_shared<vlplayer::RawVideoFrame>();
            frame->payload = fx.packets[0];
            frame->format = 7;
            w->onVideoFrame(frame, 5, 0);
        });
        worker.join();
    }
    void showFirstFrame(const std::shared_ptr<GameDisplayWidget>& w) {
        w->presentObserverForTest = [this](const vlplayer::VideoPresentMetrics&) { ++presents; };
        feedKeyFrame(w);
        // The renderer's shader build and warm-up come first: seconds in the
        // sanitizer build on two loaded cores, over 30 s beside a busy
        // machine's load. A session gives a first picture its hard time-out.
        EXPECT_TRUE(vltest::pumpUntil([&] { return !w->awaitingFirstFrame(); },
                                      static_cast<int>(SessionTimings{}.hardTimeout.count()) + 15000));
    }

    // Gives the window this logical geometry and waits until the X server
    // and the renderer have it.
    void place(GameDisplayWidget& w, const QRect& geometry) {
        w.setGeometry(geometry);
        ASSERT_TRUE(vltest::pumpUntil([&] { return screen.onRoot(w).size() == w.clientSize(); }));
        // The video window covers the client area from its corner, wherever
        // the window was before, once the renderer has followed.
        const auto video = [&] { return screen.onRoot(w.videoRender()->childWindow()); };
        vltest::pumpUntil([&] { return video() == screen.onRoot(w); }, 10000);
        EXPECT_EQ(video(), screen.onRoot(w));
    }

    // The left-button presses the host read while `act` ran, as (x, y).
    // Where a press must come (`pressExpected`), it is awaited before the
    // end is marked: the X server hands the click to the client only when
    // both get their turn, which on a loaded machine is after any short
    // pause. Where none may come, a short pause stands for the time one
    // would take.
    std::vector<QPoint> hostPresses(const std::function<void()>& act, bool pressExpected = true) {
        const size_t mark = peer().frames(0).size();
        std::vector<QPoint> out;
        // The presses after `mark`; true once the end marker is among them.
        const auto read = [&] {
            out.clear();
            const auto frames = peer().frames(0);
            for (size_t i = mark; i < frames.size(); ++i) {
                const auto& f = frames[i];
                if (f.innerCmdId == kForceI) return true;
                if (f.innerCmdId != pb::PROTOCOL_MOUSE_EVENT || !f.message) continue;
                const auto& m = static_cast<const pb::MouseEvent&>(*f.message);
                if (m.button() == pb::BUTTON_LEFT && m.button_down()) out.emplace_back(m.x(), m.y());
            }
            return false;
        };
        act();
        x.sync();
        if (pressExpected) {
            vltest::pumpUntil([&] { return read() || !out.empty(); }, kShowWaitMs);
        }
        vltest::pumpFor(50);
        // A request of its own marks the end: what the window sent before it
        // has been read by then.
        TcpBiz::instance().doForceIFrame();
        const bool done = vltest::pumpUntil(read, kShowWaitMs);
        EXPECT_TRUE(done) << "the marker request never arrived";
        return out;
    }

    // The host's coordinate for a pointer `offset` device pixels from the
    // picture's edge, a picture `videoSize` wide showing `cloudSize`: scaled,
    // truncated, and held within [0, cloudSize]. A value within float
    // rounding of a whole pixel may come out one lower.
    static void expectAxis(int got, int offset, int videoSize, int cloudSize, const std::string& what) {
        const double exact = static_cast<double>(offset) * cloudSize / videoSize;
        if (exact <= 0) {
            EXPECT_EQ(got, 0) << what;
        } else if (exact >= cloudSize) {
            EXPECT_EQ(got, cloudSize) << what;
        } else {
            const int expected = static_cast<int>(std::floor(exact + 1e-6));
            const bool onEdge = exact - std::floor(exact) < 1e-3;
            EXPECT_TRUE(got == expected || (onEdge && got == expected - 1))
                << what << ": got " << got << ", expected " << expected << " (" << exact << ")";
        }
    }

    ScreenReader screen;
    qreal dpr = 1.0;
    std::atomic<int> presents{0};
};

// ---------------------------------------------------------------------------
// Where a click lands

// The pointer, the picture's rectangle and the remote screen in one unit: a
// click on a spot of the picture reaches the host at that spot of its screen,
// whatever the device pixel ratio. Both letterbox shapes, the picture's own
// corners and the bands beside it.
TEST_F(PlayOnScreen, ClicksLandOnTheSpotOfTheRemoteScreenThePictureShows) {
    auto w = playingWindow();
    int cloudW = 0, cloudH = 0;
    ASSERT_TRUE(w->getCloudDesktopSize(&cloudW, &cloudH));
    enum class Band { None, Left, Above, Below };
    struct Spot {
        const char* name;
        double fx, fy;  // share of the picture from its top-left corner; -1: its last pixel
        Band band;
    };
    const std::vector<Spot> spots = {
        {"the picture's top-left pixel", 0, 0, Band::None},
        {"a quarter in", 0.25, 0.25, Band::None},
        {"the centre", 0.5, 0.5, Band::None},
        {"three quarters in", 0.75, 0.7, Band::None},
        {"the picture's bottom-right pixel", -1, -1, Band::None},
        {"the band left of the picture", 0.5, 0.5, Band::Left},
        {"the band below the picture", 0.5, 0.5, Band::Below},
        {"the band above the picture", 0.5, 0.5, Band::Above},
    };
    struct Shape {
        const char* name;
        QSize logical;  // the window's client size
    };
    // Wider than the 16:9 picture: bands left and right; taller: above and below.
    const std::vector<Shape> shapes = {{"wide window", {1200, 600}}, {"tall window", {800, 700}}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        place(*w, QRect(QPoint(0, 0), shape.logical));
        const QRect client = screen.onRoot(*w);
        const vlplayer::VideoRect v = w->videoRender()->getVideoRect();
        const int vw = v.right - v.left, vh = v.bottom - v.top;
        ASSERT_GT(vw, 0);
        ASSERT_GT(vh, 0);
        ASSERT_EQ(client.size(), w->clientSize());
        for (const Spot& spot : spots) {
            const std::string what = std::string(shape.name) + ", " + spot.name + " at ratio " + std::to_string(dpr);
            int px = v.left + (spot.fx < 0 ? vw - 1 : static_cast<int>(spot.fx * vw));
            int py = v.top + (spot.fy < 0 ? vh - 1 : static_cast<int>(spot.fy * vh));
            if (spot.band == Band::Left) {
                if (v.left < 4) continue;  // no band on this side
                px = v.left / 2;
            } else if (spot.band == Band::Below) {
                if (client.height() - v.bottom < 4) continue;
                py = v.bottom + (client.height() - v.bottom) / 2;
            } else if (spot.band == Band::Above) {
                if (v.top < 4) continue;
                py = v.top / 2;
            }
            const auto presses = hostPresses(
                [&] {
                    x.moveTo(client.x() + px, client.y() + py);
                    x.sync();
                    vltest::pumpFor(30);
                    x.click(1);
                },
                spot.band != Band::Above);
            if (spot.band == Band::Above) {
                // Above the picture nothing is sent (the band below is the
                // host's to clamp).
                EXPECT_TRUE(presses.empty()) << what;
                continue;
            }
            ASSERT_EQ(presses.size(), 1u) << what;
            expectAxis(presses[0].x(), px - v.left, vw, cloudW, what + " (x)");
            expectAxis(presses[0].y(), py - v.top, vh, cloudH, what + " (y)");
        }
    }
}

// The control tips are a window of their own over the play window. Once the
// user clicks 确定 the play window has the keyboard again, with or without a
// window manager to hand it back: the first Shift+Esc opens the panel, and
// the first click in the game reaches the host.
TEST_F(PlayOnScreen, AfterTheControlTipsTheFirstHotkeyAndTheFirstClickReachTheGame) {
    namespace kc = vltest::keycode;
    auto w = activeWindow();
    showFirstFrame(w);
    GameControlPanelWidget* panel = GameControlPanelWidget::of(w.get());
    ASSERT_NE(panel, nullptr);
    ASSERT_FALSE(panel->isVisible());

    // Shows the tips (the real dialog) and clicks its 确定 as a user does.
    auto answerTips = [&] {
        bool clicked = false;
        ui->rememberDialog = [&](const std::string& title, const std::string& text, const std::string& ok,
                                 const std::string& cancel, const std::string& remember) {
            ConfirmWidget dialog;
            int attempts = 0;
            std::function<void()> clickOk = [&] {
                QPushButton* button = dialog.form()->btnOk;
                if (!dialog.isVisible() || !button->isVisible() || dialog.windowHandle() == nullptr ||
                    !dialog.windowHandle()->isExposed()) {
                    if (++attempts < 500) {
                        QTimer::singleShot(20, &dialog, clickOk);
                    } else {
                        dialog.reject();  // never shown: the test fails on `clicked`, it does not hang
                    }
                    return;
                }
                const QPoint at = button->mapToGlobal(button->rect().center()) * dpr;
                x.moveTo(at.x(), at.y());
                x.click(1);
                x.sync();
                clicked = true;
            };
            QTimer::singleShot(20, &dialog, clickOk);
            return dialog.execWithRemember(QString::fromStdString(title), QString::fromStdString(text),
                                           QString::fromStdString(ok), QString::fromStdString(cancel),
                                           QString::fromStdString(remember));
        };
        forgetControlTips();
        w->showControlTips();
        ui->rememberDialog = nullptr;
        EXPECT_TRUE(clicked);
        EXPECT_FALSE(AppConfig::instance().getRememberGameplayTip()) << "accepted without the tick";
    };

    // Shift+Esc, as a hand presses it: Shift a moment before Esc.
    answerTips();
    ASSERT_TRUE(x.key(kc::kShiftL, true));
    x.sync();
    vltest::pumpFor(100);
    ASSERT_TRUE(x.key(kc::kEscape, true));
    x.sync();
    EXPECT_TRUE(vltest::pumpUntil([&] { return panel->isVisible(); }, kShowWaitMs)) << "the first Shift+Esc";
    x.key(kc::kEscape, false);
    x.key(kc::kShiftL, false);
    x.sync();
    vltest::pumpFor(50);
    EXPECT_EQ(log.count("Custom hotkey triggered"), 1u);
    panel->hidePanel();

    // A click in the middle of the picture.
    answerTips();
    const QRect client = screen.onRoot(*w);
    const vlplayer::VideoRect v = w->videoRender()->getVideoRect();
    const QPoint centre(client.x() + (v.left + v.right) / 2, client.y() + (v.top + v.bottom) / 2);
    const auto presses = hostPresses([&] {
        x.moveTo(centre.x(), centre.y());
        x.sync();
        vltest::pumpFor(30);
        x.click(1);
    });
    EXPECT_EQ(presses.size(), 1u) << "the first click in the game";
}

// ---------------------------------------------------------------------------
// Size and full screen

// The first size shows the stream's pixels 1:1 where the screen has room,
// and fits the screen's available area where it has not; the statistics
// overlay, at the window's top-right corner, is on the screen with it.
TEST_F(PlayOnScreen, FirstSizeShowsTheStreamOneToOneWithinTheScreen) {
    QScreen* s = QGuiApplication::primaryScreen();
    const QRect available = s->availableGeometry();
    const QSize screenPixels = available.size() * dpr;
    struct Row {
        const char* name;
        QSize stream;  // device pixels
    };
    const std::vector<Row> rows = {
        {"half the screen", screenPixels / 2},
        {"the screen's size", screenPixels},
        {"larger than the screen", QSize(screenPixels.width() * 3 / 2, screenPixels.height() * 5 / 4)},
        {"wider than the screen only", QSize(screenPixels.width() * 2, screenPixels.height() * 3 / 4)},
        {"below the minimum", QSize(320, 240)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VideoSettings vs = AppConfig::instance().getVideoSettings();
        vs.width = row.stream.width();
        vs.height = row.stream.height();
        vs.showLatency = true;
        writeVideoSettings(vs);
        auto w = createdWindow();
        vltest::pumpFor(100);  // the queued fitting and centring
        const QSize minimum = QSize(800, 600).boundedTo(available.size());
        const QSize oneToOne(static_cast<int>(std::lround(row.stream.width() / dpr)),
                             static_cast<int>(std::lround(row.stream.height() / dpr)));
        const QSize expected = oneToOne.expandedTo(minimum).boundedTo(available.size());
        EXPECT_EQ(w->size(), expected);
        if (expected == oneToOne) {
            // 1:1: the client's device pixels are the stream's, within Qt's rounding.
            EXPECT_LE(std::abs(w->clientSize().width() - row.stream.width()), 1);
            EXPECT_LE(std::abs(w->clientSize().height() - row.stream.height()), 1);
        }
        EXPECT_TRUE(available.contains(w->frameGeometry())) << "window at " << w->frameGeometry().x() << ","
                                                              << w->frameGeometry().y() << " size "
                                                              << w->frameGeometry().width() << "x"
                                                              << w->frameGeometry().height();
        ASSERT_NE(w->statsOverlay(), nullptr);
        EXPECT_TRUE(w->statsOverlay()->isVisible());
        EXPECT_TRUE(available.contains(w->statsOverlay()->frameGeometry()));
        // The picture is letterboxed in what the window got.
        const vlplayer::VideoRect v = w->videoRender()->getVideoRect();
        EXPECT_LE(v.right, w->clientSize().width());
        EXPECT_LE(v.bottom, w->clientSize().height());
        w->setGamePlayerWndLister(nullptr);
    }
}

// While the window builds its renderer and decoder, which holds the UI
// thread (here a decoder that takes 800 ms or more to make), the screen shows the
// window black or not at all: never the black video with the page behind
// showing through windows of the play window's that are on the screen but
// not yet painted (the progress bar's band and the overlay's corner, for as
// long as the build took). The page is one colour, so what shows through is
// told apart from what the window paints.
TEST_F(PlayOnScreen, NoPageShowsThroughTheBlackWindowWhileItsRendererIsBuilt) {
    constexpr uint32_t kPage = 0xff00ff;
    QWidget page;
    page.setWindowFlag(Qt::FramelessWindowHint);
    page.setStyleSheet("background: #ff00ff;");
    page.setGeometry(QGuiApplication::primaryScreen()->geometry());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    const QRect middle(QRect(QPoint(0, 0), screen.rootSize()).center(), QSize(1, 1));
    ASSERT_TRUE(vltest::pumpUntil([&] { return screen.grab(middle) == std::vector<uint32_t>{kPage}; }))
        << "the page is not on the screen";

    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.showFps = true;
    vs.showLatency = true;
    writeVideoSettings(vs);
    // The decoder takes 800 ms to make, and longer until the grabs below
    // have looked three times (a loaded machine gives their thread few
    // turns), at most 20 s.
    std::atomic<bool> building{false};
    std::atomic<int> grabs{0};
    services.decoderMaker = [&](const vlplayer::DecoderConfig& c) -> std::unique_ptr<vlplayer::IVideoDecoder> {
        const auto start = std::chrono::steady_clock::now();
        building = true;
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(800) ||
               (grabs.load() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        building = false;
        return vlplayer::VideoDecoderFactory::createDecoder(c);
    };
    // Grabs of the window's area on the screen while the decoder is being
    // made, taken by a thread of its own (the UI thread is held) on a
    // connection of its own.
    auto w = makeWindow();
    w->setGamePlayerWndLister(&lister);
    const auto playId = static_cast<unsigned long>(w->winId());
    std::vector<std::vector<uint32_t>> samples;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        ScreenReader reader;
        while (sampling) {
            if (!building) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            const QRect area = reader.onRoot(playId);
            std::vector<uint32_t> pixels = reader.grab(area);
            if (building && !area.isEmpty() && pixels.size() == static_cast<size_t>(area.width()) * area.height()) {
                samples.push_back(std::move(pixels));
                ++grabs;
            }
        }
    });
    const bool created = w->CreateWin();
    sampling = false;
    sampler.join();
    ASSERT_TRUE(created);
    ASSERT_FALSE(samples.empty()) << "no grab while the decoder was made";
    int shownBlack = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const std::vector<uint32_t>& pixels = samples[i];
        const auto black = std::count(pixels.begin(), pixels.end(), 0u);
        const auto pageThrough = std::count(pixels.begin(), pixels.end(), kPage);
        if (static_cast<size_t>(black) * 2 < pixels.size()) continue;
        ++shownBlack;
        EXPECT_EQ(pageThrough, 0) << "grab " << i << " of " << samples.size() << ": " << pageThrough << " of "
                                  << pixels.size() << " pixels of the black window show the page";
    }
    EXPECT_GT(shownBlack, 0) << "the window's video never showed black while the decoder was made";
    EXPECT_TRUE(w->progressWidget()->isVisible());
    ASSERT_NE(w->statsOverlay(), nullptr);
    EXPECT_TRUE(w->statsOverlay()->isVisible());
    w->setGamePlayerWndLister(nullptr);
}

// Without a window manager nobody confirms the full-screen state: the panel's
// button still takes the window there and back, twice, and the second trip
// back restores the windowed geometry, not the screen's.
TEST_F(PlayOnScreen, FullScreenButtonTogglesBackWithoutAWindowManager) {
    auto w = createdWindow();
    const QRect screenArea = QGuiApplication::primaryScreen()->geometry();
    place(*w, QRect(QPoint(20, 10), QSize(800, 600)));
    const QRect normal = w->geometry();
    GameControlPanelWidget* panel = GameControlPanelWidget::of(w.get());
    ASSERT_NE(panel, nullptr);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        panel->fullScreenButton()->click();
        ASSERT_TRUE(vltest::pumpUntil([&] { return w->geometry() == screenArea; }));
        vltest::pumpFor(200);  // what the X server says back about the state
        EXPECT_TRUE(w->isFullScreenStyle());
        EXPECT_EQ(panel->fullScreenButton()->text(), QStringLiteral("窗口化"));
        EXPECT_EQ(w->normalGeometry(), normal);
        EXPECT_EQ(screen.onRoot(*w).size(), w->clientSize());

        panel->fullScreenButton()->click();
        ASSERT_TRUE(vltest::pumpUntil([&] { return w->geometry() == normal; }))
            << "at " << w->geometry().width() << "x" << w->geometry().height();
        vltest::pumpFor(200);
        EXPECT_FALSE(w->isFullScreenStyle());
        EXPECT_EQ(panel->fullScreenButton()->text(), QStringLiteral("全屏"));
    }
}

// Full screen and back, then a takeover's hide and a reclaim's show of the
// same window: the video window is inside the play window's native window
// as it is then, and the stream's next picture reaches the screen. (Qt's
// X11 backend gives a top-level a new X window at a show after its
// stays-on-top flag changed, and an X window destroyed takes the windows
// inside it along.) The close that follows returns.
TEST_F(PlayOnScreen, PictureComesBackAfterFullScreenATakeoverAndTheReclaim) {
    auto w = playingWindow();
    place(*w, QRect(QPoint(20, 10), QSize(800, 600)));
    const QRect normal = w->geometry();
    const QRect screenArea = QGuiApplication::primaryScreen()->geometry();
    GameControlPanelWidget* panel = GameControlPanelWidget::of(w.get());
    ASSERT_NE(panel, nullptr);
    panel->fullScreenButton()->click();
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->geometry() == screenArea; }));
    vltest::pumpFor(200);
    panel->fullScreenButton()->click();
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->geometry() == normal; }));
    vltest::pumpFor(200);

    // The takeover hides the window; the reclaim shows it again (without
    // the start's bar, which would cover part of the picture here: no first
    // frame of a new stream ends it). The stream goes on here: its next
    // frame stands for the reclaimed stream's first.
    w->HideWin();
    ASSERT_TRUE(vltest::pumpUntil([&] { return !w->isVisible(); }));
    vltest::pumpFor(100);
    w->setSkipProgress(true);
    ASSERT_TRUE(w->CreateWin());
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->isVisible(); }));
    vlplayer::SdlVideoRender* render = w->videoRender();
    ASSERT_NE(render, nullptr);
    // The QWindow's id: the one the X server has now, whatever the widget kept.
    const auto native = [&] { return static_cast<xcb_window_t>(w->windowHandle()->winId()); };
    EXPECT_TRUE(vltest::pumpUntil(
        [&] { return screen.parentOf(render->childWindow()) == native() && screen.viewable(render->childWindow()); },
        5000))
        << "the video window is inside 0x" << std::hex << screen.parentOf(render->childWindow())
        << ", the play window is 0x" << native();

    const int before = presents.load();
    feedKeyFrame(w);
    // As for the first frame (showFirstFrame): slow on two loaded cores.
    ASSERT_TRUE(vltest::pumpUntil([&] { return presents.load() > before; }, 30000)) << "no frame was presented";
    const QRect client = screen.onRoot(native());
    const vlplayer::VideoRect v = render->getVideoRect();
    const QRect shown = QRect(QPoint(v.left, v.top), QPoint(v.right - 1, v.bottom - 1)).translated(client.topLeft());
    FrameMatch match;
    EXPECT_TRUE(vltest::pumpUntil(
        [&] {
            match = matchFirstPicture(screen.grab(client), client, shown);
            return match.flat >= 300 && match.share() > 0.9;
        },
        10000))
        << "the screen does not show the frame's picture: " << match.same << " of " << match.flat
        << " places match";

    // The close waits on nothing the X server may never send: a hung one
    // stops the program here with its name, not at ctest's time-out.
    {
        const vltest::HangWatchdog watchdog("the play window's close", 20000);
        w->Close();
        w.reset();
    }
}

// The statistics overlay is a window of its own: it stays right above the
// play window and under the panel the user works the full-screen button
// from, there and back; a takeover in full screen hides it with the play
// window, and nothing shows it while the play window is hidden.
TEST_F(PlayOnScreen, OverlayStaysUnderThePanelAndHidesWithThePlayWindow) {
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.showLatency = true;
    writeVideoSettings(vs);
    auto w = playingWindow();
    place(*w, QRect(QPoint(20, 10), QSize(800, 600)));
    QWidget* overlay = w->statsOverlay();
    ASSERT_NE(overlay, nullptr);
    ASSERT_TRUE(vltest::pumpUntil([&] { return overlay->isVisible(); }));
    GameControlPanelWidget* panel = GameControlPanelWidget::of(w.get());
    ASSERT_NE(panel, nullptr);
    panel->showPanel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    const QRect screenArea = QGuiApplication::primaryScreen()->geometry();
    int playAt = -1, overlayAt = -1, panelAt = -1;
    const auto inOrder = [&] {
        playAt = screen.stackPosition(w->windowHandle()->winId());
        overlayAt = screen.stackPosition(overlay->windowHandle()->winId());
        panelAt = screen.stackPosition(panel->windowHandle()->winId());
        return playAt >= 0 && overlayAt > playAt && panelAt > overlayAt;
    };
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full screen" : "windowed again");
        panel->fullScreenButton()->click();
        ASSERT_TRUE(vltest::pumpUntil(
            [&] { return w->isFullScreenStyle() == full && (w->geometry() == screenArea) == full; }));
        vltest::pumpFor(300);  // what was posted and what the X server says back
        ASSERT_TRUE(panel->isVisible());
        EXPECT_TRUE(overlay->isVisible());
        EXPECT_TRUE(inOrder()) << "stacked from the bottom: play window " << playAt << ", overlay " << overlayAt
                               << ", panel " << panelAt;
    }

    // A takeover in full screen.
    panel->fullScreenButton()->click();
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->geometry() == screenArea; }));
    panel->hidePanel();
    w->stopStreamKeepWindow();
    w->HideWin();
    ASSERT_TRUE(vltest::pumpUntil([&] { return !w->isVisible(); }));
    // What leaving full screen posted has run by then.
    vltest::pumpFor(500);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_FALSE(screen.viewable(overlay->windowHandle()->winId())) << "the overlay is on the screen";
}

// Under a window manager the full-screen window is stacked in a layer of its
// own: the statistics overlay stays above it there, also after a click in
// the game raises the window, and above it again once it is back in a window.
TEST_F(PlayOnScreen, OverlayStaysAboveTheFullScreenWindowUnderAWindowManager) {
    VL_REQUIRE_PROGRAM(jwm, "jwm");
    vltest::TempDir dir("vlplaywm");
    const std::string config = dir.file("jwmrc");
    vltest::writeFile(config, "<?xml version=\"1.0\"?>\n<JWM>\n</JWM>\n");
    QProcess wm;
    wm.start(QString::fromStdString(jwm), {"-f", QString::fromStdString(config)});
    ASSERT_TRUE(wm.waitForStarted());
    ASSERT_TRUE(vltest::pumpUntil([&] { return screen.windowManagerRunning(); }, kShowWaitMs));

    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.showLatency = true;
    writeVideoSettings(vs);
    auto w = playingWindow();
    QWidget* overlay = w->statsOverlay();
    ASSERT_NE(overlay, nullptr);
    ASSERT_TRUE(vltest::pumpUntil([&] { return overlay->isVisible(); }));
    auto above = [&] {
        const int o = screen.stackPosition(overlay->winId());
        const int p = screen.stackPosition(w->winId());
        return o >= 0 && p >= 0 && o > p;
    };
    EXPECT_TRUE(vltest::pumpUntil(above, kShowWaitMs)) << "windowed";

    GameControlPanelWidget* panel = GameControlPanelWidget::of(w.get());
    ASSERT_NE(panel, nullptr);
    panel->fullScreenButton()->click();
    const QRect screenArea = QGuiApplication::primaryScreen()->geometry();
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->geometry() == screenArea; }, kShowWaitMs));
    vltest::pumpFor(300);
    EXPECT_TRUE(vltest::pumpUntil(above, kShowWaitMs)) << "full screen";
    // A click in the game: the window manager raises the window it lands on.
    x.moveTo(screen.onRoot(*w).center().x(), screen.onRoot(*w).center().y());
    x.click(1);
    vltest::pumpFor(300);
    EXPECT_TRUE(above()) << "full screen, after a click in the game";
    EXPECT_TRUE(screenArea.contains(overlay->frameGeometry())) << "on the screen";

    panel->fullScreenButton()->click();
    ASSERT_TRUE(
        vltest::pumpUntil([&] { return !w->isFullScreenStyle() && w->geometry() != screenArea; }, kShowWaitMs));
    vltest::pumpFor(300);
    EXPECT_TRUE(vltest::pumpUntil(above, kShowWaitMs)) << "windowed again";

    w.reset();
    vltest::pumpFor(50);
    wm.terminate();
    EXPECT_TRUE(wm.waitForFinished(5000));
}

// ---------------------------------------------------------------------------
// The picture when frames stop

// The stream has stopped (no frame comes); a window over the picture goes
// away: the screen shows the last frame there again, drawn anew, not the
// window that was over it, and no frame was presented for it.
TEST_F(PlayOnScreen, UncoveredPictureShowsTheLastFrameWithoutANewOne) {
    auto w = playingWindow();
    vlplayer::SdlVideoRender* render = w->videoRender();
    const uint64_t redraws = render->redrawsDone();
    place(*w, QRect(QPoint(0, 0), QSize(800, 600)));
    // The picture as the last frame left it: the resize uncovered the video
    // window, and its redraw (slow on a busy machine) has reached the screen
    // with no other draw pending.
    ASSERT_TRUE(vltest::pumpUntil([&] { return render->redrawsDone() > redraws && !render->drawPending(); }, 10000));
    vltest::pumpFor(100);
    ASSERT_TRUE(vltest::pumpUntil([&] { return !render->drawPending(); }, 10000));
    const QRect client = screen.onRoot(*w);
    const std::vector<uint32_t> picture = screen.grab(client);
    // The picture itself, without the black bands beside it.
    const vlplayer::VideoRect v = w->videoRender()->getVideoRect();
    const QRect shown = QRect(QPoint(v.left, v.top), QPoint(v.right - 1, v.bottom - 1)).translated(client.topLeft());
    ASSERT_FALSE(picture.empty());
    // The reference is the frame itself, not a black or stale window.
    {
        const FrameMatch match = matchFirstPicture(picture, client, shown);
        ASSERT_GE(match.flat, 300u) << "too few flat places to judge the picture";
        EXPECT_GT(match.share(), 0.9) << "the screen does not show the frame's picture: " << match.same << " of "
                                      << match.flat << " places match";
    }
    // The part of the picture's grab that lies under `area` (root pixels).
    auto pictureIn = [&](const QRect& area) {
        std::vector<uint32_t> out;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                out.push_back(picture[static_cast<size_t>(y - client.y()) * static_cast<size_t>(client.width()) +
                                      static_cast<size_t>(x - client.x())]);
        return out;
    };
    struct Cover {
        const char* name;
        std::function<QWidget*()> show;
        std::function<void()> hide;
    };
    std::unique_ptr<QWidget> dialog;
    GameControlPanelWidget* panel = GameControlPanelWidget::of(w.get());
    ASSERT_NE(panel, nullptr);
    const std::vector<Cover> covers = {
        {"the control panel",
         [&]() -> QWidget* {
             panel->showPanel();
             return panel;
         },
         [&] { panel->hidePanel(); }},
        {"a dialog",
         [&]() -> QWidget* {
             dialog = std::make_unique<QWidget>(nullptr, Qt::Dialog | Qt::FramelessWindowHint);
             dialog->setStyleSheet("background: #ff00ff;");
             dialog->setAttribute(Qt::WA_StyledBackground);
             dialog->setGeometry(QRect(w->mapToGlobal(QPoint(200, 150)), QSize(400, 300)));
             dialog->show();
             return dialog.get();
         },
         [&] { dialog->hide(); }},
    };
    for (const Cover& cover : covers) {
        SCOPED_TRACE(cover.name);
        QWidget* over = cover.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(over));
        vltest::pumpFor(200);
        const QRect area = screen.onRoot(*over).intersected(shown);
        ASSERT_FALSE(area.isEmpty());
        const std::vector<uint32_t> before = pictureIn(area);
        ASSERT_LT(sameShare(screen.grab(area), before), 0.5) << "the window does cover the picture";
        const int presentsBefore = presents.load();
        cover.hide();
        EXPECT_TRUE(vltest::pumpUntil([&] { return sameShare(screen.grab(area), before) > 0.99; }, kShowWaitMs))
            << "the screen still shows " << std::hex << screen.grab(area)[0] << " where the picture had "
            << before[0];
        EXPECT_EQ(presents.load(), presentsBefore) << "no frame was presented";
    }
}

// ---------------------------------------------------------------------------
// A screen that is small in logical pixels

// Run as well on 1920 x 1080 at ratios 1.040984 (the one Qt works out for a
// 100-dpi screen), 1.25 and 2 (CMakeLists.txt): the logical screen is then
// 1844 x 1037, 1536 x 864 or 960 x 540, and its sizes times the ratio are not
// always whole pixels.
class PlayOnWholeScreen : public PlayOnScreen {
protected:
    static std::string text(const QRect& r) {
        return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    }
};

// Full screen asks the host for the screen's own pixels, not its logical
// size, and the video window covers all of them.
TEST_F(PlayOnWholeScreen, FullScreenAsksTheHostForTheScreensPixels) {
    auto w = playingWindow();
    const QRect pixels(QPoint(0, 0), screen.rootSize());
    GameControlPanelWidget* panel = GameControlPanelWidget::of(w.get());
    ASSERT_NE(panel, nullptr);
    const size_t codec0 = countCommand(kAvCodec);
    panel->fullScreenButton()->click();
    ASSERT_TRUE(vltest::pumpUntil([&] { return w->isFullScreenStyle() && screen.onRoot(*w) == pixels; }))
        << "window at " << text(screen.onRoot(*w));
    ASSERT_TRUE(waitCommand(kAvCodec, codec0 + 1));
    const std::string asked = lastMessage(kAvCodec);
    EXPECT_NE(asked.find("video_width: " + std::to_string(pixels.width()) + " "), std::string::npos) << asked;
    EXPECT_NE(asked.find("video_height: " + std::to_string(pixels.height()) + " "), std::string::npos) << asked;
    EXPECT_TRUE(vltest::pumpUntil([&] { return screen.onRoot(w->videoRender()->childWindow()) == pixels; }))
        << "video at " << text(screen.onRoot(w->videoRender()->childWindow()));
}

// The video window covers the play window's whole client area, to its last
// row and column: at the first size of a stream as large as the screen (the
// window then fills the available area), after a smaller size, and back.
TEST_F(PlayOnWholeScreen, VideoCoversTheWholeClientArea) {
    VideoSettings vs = AppConfig::instance().getVideoSettings();
    vs.width = screen.rootSize().width();
    vs.height = screen.rootSize().height();
    writeVideoSettings(vs);
    auto w = createdWindow();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The queued fitting and centring.
    EXPECT_TRUE(vltest::pumpUntil([&] { return w->geometry() == available; })) << "window at " << text(w->geometry());
    const std::vector<QRect> steps = {QRect(), QRect(available.topLeft(), available.size() / 2), available};
    for (const QRect& step : steps) {
        if (step.isValid()) w->setGeometry(step);
        SCOPED_TRACE(text(w->geometry()));
        // Qt's geometry changes at once, the X server's once it has done the
        // configure: the client area is read there after that (each step has
        // a size of its own), so the video window is checked against the
        // step's area, not the one before.
        ASSERT_TRUE(vltest::pumpUntil([&] { return screen.onRoot(*w).size() == w->clientSize(); }))
            << "client area at " << text(screen.onRoot(*w)) << ", the window's own size "
            << w->clientSize().width() << "x" << w->clientSize().height();
        const QRect client = screen.onRoot(*w);
        EXPECT_TRUE(vltest::pumpUntil([&] { return screen.onRoot(w->videoRender()->childWindow()) == client; }))
            << "client area at " << text(client) << ", video at "
            << text(screen.onRoot(w->videoRender()->childWindow()));
        EXPECT_EQ(w->clientSize(), client.size());
    }
}

// The in-game panel fits the screen's width (1040 px by design; a 960-px
// screen at 200 %) with its three rows laid out, windowed and in full screen.
TEST_F(PlayOnWholeScreen, PanelFitsTheScreen) {
    auto w = createdWindow();
    GameControlPanelWidget* panel = GameControlPanelWidget::of(w.get());
    ASSERT_NE(panel, nullptr);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full screen" : "windowed");
        if (full) {
            panel->fullScreenButton()->click();
            ASSERT_TRUE(vltest::pumpUntil([&] { return w->isFullScreenStyle(); }));
        }
        panel->showPanel();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
        vltest::pumpFor(100);
        EXPECT_TRUE(available.contains(panel->frameGeometry()))
            << "panel at " << text(panel->frameGeometry()) << ", available " << text(available);
        ASSERT_NE(panel->layout(), nullptr);
        EXPECT_LE(panel->layout()->minimumSize().width(), panel->width());
        for (QPushButton* button : {panel->holdButton(), panel->exitButton(), panel->restartButton(),
                                    panel->muteButton()}) {
            const QRect r(button->mapTo(panel, QPoint(0, 0)), button->size());
            EXPECT_TRUE(panel->rect().contains(r)) << button->text().toStdString() << " at " << text(r);
        }
        panel->hidePanel();
    }
}

}  // namespace
}  // namespace playtest
