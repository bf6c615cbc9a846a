// Reading web pictures and fitting them to a widget, without widgets: the
// guarded reader every picture goes through before it is decoded, and the
// scale-and-crop maths of the catalogue's pictures. Thread-free: the pool
// decode uses the QImage forms, the UI thread the QPixmap forms.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <algorithm>
#include <cmath>

namespace catalogue {

// A picture's header is read before any pixel is: a server (or a file
// planted in the cache) can announce 30000 x 30000 and make the decoder
// allocate gigabytes.
constexpr int kMaxImageSidePx = 8192;
constexpr qint64 kMaxImagePixels = 64LL * 1024 * 1024;

enum class ImageReadFailure { None, Empty, UnknownFormat, TooLarge, Corrupt };

struct ImageReadResult {
    QImage image;
    ImageReadFailure failure = ImageReadFailure::None;
    QString detail;  // for the log line
    bool ok() const { return failure == ImageReadFailure::None; }
};

const char* imageReadFailureName(ImageReadFailure failure);
bool imageSizeAllowed(const QSize& size);

ImageReadResult readImageGuarded(const QByteArray& bytes);
ImageReadResult readImageFileGuarded(const QString& path);
// As readImageFileGuarded, but a decoder that can scale while decoding (JPEG)
// hands back the piece fitToWidget would cut, already at the widget's size:
// a 1920 x 1080 cover for a 437 x 246 tile is decoded at a fraction of the
// cost. Other formats come back whole.
ImageReadResult readImageFileForWidget(const QString& path, const QSize& widget, bool zoom);

// The picture scaled and cropped to fill `widget`. zoom true fills by the
// larger ratio and crops the centre; zoom false crops the longer side to the
// widget's shape; equal shapes are left unscaled. A null result means the
// scaling produced nothing. Works for QImage and QPixmap alike.
namespace detail {
// Cuts the piece of `picture` that lands on the widget and scales only that
// piece, so a thin picture in a big widget never allocates its whole
// enlargement (the piece at (x, y) of the picture scaled by s is the piece
// at (x / s, y / s) of the picture, scaled).
template <typename Picture>
Picture cropThenScale(const Picture& picture, double sx, double sy, int x, int y, int W, int H) {
    const int w = picture.width();
    const int h = picture.height();
    int px = std::min(w - 1, static_cast<int>(std::floor(x / sx + 0.5)));
    int py = std::min(h - 1, static_cast<int>(std::floor(y / sy + 0.5)));
    int pw = std::max(1, std::min(w - px, static_cast<int>(std::floor(W / sx + 0.5))));
    int ph = std::max(1, std::min(h - py, static_cast<int>(std::floor(H / sy + 0.5))));
    const Picture piece = (px == 0 && py == 0 && pw == w && ph == h) ? picture : picture.copy(px, py, pw, ph);
    if (piece.isNull()) return Picture();
    if (piece.width() == W && piece.height() == H) return piece;
    return piece.scaled(W, H, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
}  // namespace detail

template <typename Picture>
Picture fitToWidget(const Picture& picture, const QSize& widget, bool zoom) {
    const int W = widget.width();
    const int H = widget.height();
    const int w = picture.width();
    const int h = picture.height();
    if (W < 1 || H < 1 || w < 1 || h < 1) return Picture();
    if (W > kMaxImageSidePx || H > kMaxImageSidePx) return Picture();
    if (zoom) {
        const double s = std::max(static_cast<double>(H) / h, static_cast<double>(W) / w);
        const double tw = std::floor(w * s + 0.5);
        const double th = std::floor(h * s + 0.5);
        if (tw < 1 || th < 1) return Picture();
        if (tw > W || th > H) {
            const int x = std::max(0, static_cast<int>((tw - W) / 2));
            const int y = std::max(0, static_cast<int>((th - H) / 2));
            if (W + x <= tw && H + y <= th) return detail::cropThenScale(picture, tw / w, th / h, x, y, W, H);
        }
        // The scaled picture fits inside the widget: at most the widget's size.
        if (tw > 2.0 * kMaxImageSidePx || th > 2.0 * kMaxImageSidePx) return Picture();
        return picture.scaled(static_cast<int>(tw), static_cast<int>(th), Qt::IgnoreAspectRatio,
                              Qt::SmoothTransformation);
    }
    // 64-bit products: the fuzzer feeds the maths every size the guarded
    // reader lets through.
    const qint64 wH = static_cast<qint64>(w) * H;
    const qint64 Wh = static_cast<qint64>(W) * h;
    if (wH > Wh) {
        // Wider than the widget: height to H, the middle W columns.
        const qint64 nw = wH / h;
        const int x = static_cast<int>(std::max<qint64>(0, (nw - W) / 2));
        if (W + x > nw) return picture.scaled(static_cast<int>(nw), H, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        return detail::cropThenScale(picture, static_cast<double>(nw) / w, static_cast<double>(H) / h, x, 0, W, H);
    }
    if (wH < Wh) {
        // Taller: width to W, the middle H rows.
        const qint64 nh = static_cast<qint64>(h) * W / w;
        const int y = static_cast<int>(std::max<qint64>(0, (nh - H) / 2));
        if (H + y > nh) return picture.scaled(W, static_cast<int>(nh), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        return detail::cropThenScale(picture, static_cast<double>(W) / w, static_cast<double>(nh) / h, 0, y, W, H);
    }
    return picture;
}

// The picture clipped to rounded corners (transparent outside); radius < 1
// returns the source; null or empty sources give a null image.
QImage createRoundedImage(const QImage& source, int radius);

}  // namespace catalogue
