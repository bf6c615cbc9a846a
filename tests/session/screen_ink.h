// What the screen shows of a window, for the session's on-screen tests.
#pragma once

#include <QImage>
#include <QRgb>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace sessiontest {

// Of the pixels of `own` that are not plain white (the title bar, the text,
// the buttons), the share `shown` has too (each channel within 8), over the
// area both cover: a white window over a dialog hides exactly those, and a
// dialog that is gone shows none of them.
inline double inkShown(const QImage& shown, const QImage& own) {
    const QImage x = shown.convertToFormat(QImage::Format_RGB32), y = own.convertToFormat(QImage::Format_RGB32);
    const int w = std::min(x.width(), y.width()), h = std::min(x.height(), y.height());
    int64_t ink = 0, same = 0;
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
            if (qRed(q) > 240 && qGreen(q) > 240 && qBlue(q) > 240) continue;
            ++ink;
            same += std::abs(qRed(p) - qRed(q)) <= 8 && std::abs(qGreen(p) - qGreen(q)) <= 8 &&
                    std::abs(qBlue(p) - qBlue(q)) <= 8;
        }
    }
    return ink == 0 ? 0.0 : static_cast<double>(same) / static_cast<double>(ink);
}

}  // namespace sessiontest
