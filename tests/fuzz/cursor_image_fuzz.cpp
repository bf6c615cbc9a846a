// The remote host's cursor answer as the play window applies it: image type,
// sizes, hotspot, standard id and image bytes straight from the input go
// through setCloudCursor's converters (raw RGBA, PNG) and the duplicate test
// on an offscreen Qt application. Sizes and PNG headers that claim more than
// a cursor may need must be refused before anything large is allocated.
//
// Layout: type selector (0 raw, 1 PNG, 2 unknown "7", 3 empty), width and
// height (4 bytes each, little endian, signed), hotspot x and y (1 byte
// each), standard-id selector (odd: 32500 + the next byte, else none), then
// the image bytes.
#include <QApplication>

#include <cstdint>
#include <memory>
#include <string>

#include <glog/logging.h>

#include "common/cursor_helper.h"
#include "form/gamedisplay_keyboard_mouse_input.h"
#include "fuzz_reader.h"
#include "signal/tcpbiz.h"

namespace {

int32_t i32(vlfuzz::Reader& r) {
    const uint32_t lo = r.u16();
    const uint32_t hi = r.u16();
    return static_cast<int32_t>(lo | (hi << 16));
}

GameDisplayKeyboardMouseInput& input() {
    static GameDisplayKeyboardMouseInput* object = [] {
        FLAGS_minloglevel = google::GLOG_FATAL;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "cursor_image_fuzz";
        static char* argv[] = {name, nullptr};
        static QApplication* app = new QApplication(argc, argv);
        (void)app;
        static TcpBiz* biz = new TcpBiz();
        return new GameDisplayKeyboardMouseInput(nullptr, biz);
    }();
    return *object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    GameDisplayKeyboardMouseInput& in = input();
    vlfuzz::Reader r{data, size};
    static const char* const kTypes[] = {"0", "1", "7", ""};
    const std::string type = kTypes[r.byte() & 3];
    const int32_t width = i32(r);
    const int32_t height = i32(r);
    const int32_t spotX = r.byte();
    const int32_t spotY = r.byte();
    const uint8_t sys = r.byte();
    const int32_t systemId = (sys & 1) ? 32500 + r.byte() : 0;
    const std::string bytes = r.bytes(size);

    in.setCloudCursor(width, height, bytes, spotX, spotY, systemId, type);
    const QPixmap raw = cursor_helper::CreatePixmapFromBitMapData(bytes, width, height);
    const QPixmap png = cursor_helper::CreatePixmapFromPngData(bytes, width, height);
    // No converter may hand back more than a bounded cursor.
    for (const QPixmap* p : {&raw, &png}) {
        if (p->width() > cursor_helper::kMaxCursorSide || p->height() > cursor_helper::kMaxCursorSide) std::abort();
    }
    if (!raw.isNull()) (void)cursor_helper::cursorsEqual(QCursor(raw, 0, 0), cursor_helper::lastCloudCursor());
    return 0;
}
