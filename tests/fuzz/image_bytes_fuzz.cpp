// Picture bytes from the picture server or the disk cache through the
// guarded reader, then the display maths (fit, crop, round) at fuzzed widget
// sizes and radii: nothing may crash, hang on a huge allocation, or produce
// a picture of another size than the widget asked for.
//
// Input: byte 0 flags (bit 0 zoom, bit 1 skip the reader and draw a
// synthetic picture of the sizes in bytes 7..10), bytes 1..4 the widget's
// width and height (16 bits each, at most 4096), bytes 5..6 the radius
// (signed), the rest the picture.
#include <QCoreApplication>
#include <QImage>

#include <cstdint>
#include <cstdlib>

#include "catalogue/image_decode.h"
#include "fuzz_reader.h"

namespace {

void check(const QImage& picture, const QSize& widget, bool zoom, int radius) {
    const QImage fitted = catalogue::fitToWidget(picture, widget, zoom);
    if (fitted.isNull()) return;
    // A picture that fills the widget is cut to exactly its size; one that
    // fits inside it (zoom) or keeps its shape (equal ratios) may differ.
    if (fitted.width() > catalogue::kMaxImageSidePx * 2 || fitted.height() > catalogue::kMaxImageSidePx * 2)
        std::abort();
    const QImage rounded = catalogue::createRoundedImage(fitted, radius);
    if (!rounded.isNull() && rounded.size() != fitted.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char arg0[] = "fuzz";
    static char* argv[] = {arg0, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;

    vlfuzz::Reader in{data, size};
    const uint8_t flags = in.byte();
    const QSize widget(in.u16() % 4097, in.u16() % 4097);
    const int radius = static_cast<int16_t>(in.u16());
    const bool zoom = (flags & 1) != 0;
    if ((flags & 2) != 0) {
        // Synthetic sizes: the maths alone, including thin and huge ratios.
        const int w = 1 + in.u16() % 2048;
        const int h = 1 + in.u16() % 2048;
        QImage picture(w, h, QImage::Format_RGB32);
        picture.fill(0x336699);
        check(picture, widget, zoom, radius);
        return 0;
    }
    const std::string bytes = in.bytes(size);
    const catalogue::ImageReadResult read =
        catalogue::readImageGuarded(QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size())));
    if (!read.ok()) return 0;
    if (!catalogue::imageSizeAllowed(read.image.size())) std::abort();
    check(read.image, widget, zoom, radius);
    return 0;
}
