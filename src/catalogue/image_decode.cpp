/*
 * Decodes pictures from bytes or files under size limits, and rounds the corners of decoded ones.
 * The three readers converge on readFrom, which identifies the format, checks the announced size,
 * decodes, and checks again what was really produced. For a file meant for a widget,
 * scaledPieceFor may let the decoder deliver just the visible piece. Failures come back as a
 * reason plus, in some cases, a detail text, with the image left null.
 */
#include "catalogue/image_decode.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QRect>

#include <algorithm>
#include <cmath>

namespace catalogue {

const char* imageReadFailureName(ImageReadFailure failure) {
    switch (failure) {
        case ImageReadFailure::None: return "none";
        case ImageReadFailure::Empty: return "empty";
        case ImageReadFailure::UnknownFormat: return "not a picture";
        case ImageReadFailure::TooLarge: return "too large";
        case ImageReadFailure::Corrupt: return "corrupt";
    }
    return "unknown";
}

// Both limits are inclusive: 8192 x 8192 is exactly 67108864 pixels and passes, while 8193 x 1
// fails on its side. A default QSize is -1 x -1 and is refused.
bool imageSizeAllowed(const QSize& size) {
    return size.width() >= 1 && size.height() >= 1 && size.width() <= kMaxImageSidePx &&
           size.height() <= kMaxImageSidePx &&
           static_cast<qint64>(size.width()) * size.height() <= kMaxImagePixels;
}

namespace {

// The scaled size and the clip of fitToWidget for a picture of `source`
// size; false when the display keeps the picture unscaled or enlarges it.
bool scaledPieceFor(const QSize& source, const QSize& widget, bool zoom, QSize* scaled, QRect* clip) {
    const int W = widget.width();
    const int H = widget.height();
    const int w = source.width();
    const int h = source.height();
    if (W < 1 || H < 1 || w < 1 || h < 1) return false;
    if (zoom) {
        // The larger ratio covers both sides. A 400 x 200 picture in a 100 x 100 widget gives s =
        // 0.5, a scaled size of 200 x 100 and a clip starting at x = 50.
        const double s = std::max(static_cast<double>(H) / h, static_cast<double>(W) / w);
        const int tw = static_cast<int>(std::floor(w * s + 0.5));
        const int th = static_cast<int>(std::floor(h * s + 0.5));
        // Besides enlargements, this rejects a rounded size smaller than the widget, because the
        // clip would then reach outside the scaled picture.
        if (tw > w || th > h || tw < W || th < H) return false;
        *scaled = QSize(tw, th);
        *clip = QRect(std::max(0, (tw - W) / 2), std::max(0, (th - H) / 2), W, H);
        return true;
    }
    // Cross products compare the two shapes without division. They are 64-bit because the widget's
    // sides have no upper bound here.
    const qint64 wH = static_cast<qint64>(w) * H;
    const qint64 Wh = static_cast<qint64>(W) * h;
    if (wH == Wh) return false;
    if (wH > Wh) {
        const int nw = static_cast<int>(wH / h);
        if (nw > w || H > h) return false;
        *scaled = QSize(nw, H);
        *clip = QRect(std::max(0, (nw - W) / 2), 0, W, H);
    } else {
        // Taller picture: 200 x 400 for a 100 x 100 widget gives nh = 400 * 100 / 200 = 200, and
        // the clip takes rows 50 to 149.
        const int nh = static_cast<int>(static_cast<qint64>(h) * W / w);
        if (nh > h || W > w) return false;
        *scaled = QSize(W, nh);
        *clip = QRect(0, std::max(0, (nh - H) / 2), W, H);
    }
    return true;
}

// The default widget size is invalid, so scaledPieceFor declines and the picture is decoded whole.
ImageReadResult readFrom(QIODevice* device, const QSize& widget = QSize(), bool zoom = false) {
    ImageReadResult result;
    QImageReader reader(device);
    // The content picks the decoder, so a misleading file extension does not matter.
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead()) {
        result.failure = ImageReadFailure::UnknownFormat;
        result.detail = reader.errorString();
        return result;
    }
    // The header's size first: nothing is allocated for a refused picture.
    const QSize announced = reader.size();
    if (announced.isValid() && !imageSizeAllowed(announced)) {
        result.failure = ImageReadFailure::TooLarge;
        result.detail = QString("%1x%2").arg(announced.width()).arg(announced.height());
        return result;
    }
    QSize scaled;
    QRect clip;
    // Both options are required: the clip is in coordinates of the scaled picture, so it means
    // nothing without the scaling.
    if (announced.isValid() && reader.supportsOption(QImageIOHandler::ScaledSize) &&
        reader.supportsOption(QImageIOHandler::ScaledClipRect) &&
        scaledPieceFor(announced, widget, zoom, &scaled, &clip)) {
        reader.setScaledSize(scaled);
        reader.setScaledClipRect(clip);
    }
    QImage image;
    if (!reader.read(&image) || image.isNull()) {
        result.failure = ImageReadFailure::Corrupt;
        result.detail = reader.errorString();
        return result;
    }
    // Formats without a size in their header are checked after decoding.
    if (!imageSizeAllowed(image.size())) {
        result.failure = ImageReadFailure::TooLarge;
        result.detail = QString("%1x%2").arg(image.width()).arg(image.height());
        return result;
    }
    result.image = std::move(image);
    return result;
}

}  // namespace

ImageReadResult readImageGuarded(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        ImageReadResult result;
        result.failure = ImageReadFailure::Empty;
        return result;
    }
    QByteArray copy = bytes;  // QBuffer needs a non-const array; the copy is shallow
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    return readFrom(&buffer);
}

ImageReadResult readImageFileGuarded(const QString& path) { return readImageFileForWidget(path, QSize(), false); }

ImageReadResult readImageFileForWidget(const QString& path, const QSize& widget, bool zoom) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ImageReadResult result;
        result.failure = ImageReadFailure::Corrupt;
        result.detail = file.errorString();
        return result;
    }
    // Checked here so that a zero-length file is reported as Empty, not as UnknownFormat.
    if (file.size() == 0) {
        ImageReadResult result;
        result.failure = ImageReadFailure::Empty;
        return result;
    }
    return readFrom(&file, widget, zoom);
}

QImage createRoundedImage(const QImage& source, int radius) {
    if (source.isNull() || source.width() < 1 || source.height() < 1) return QImage();
    if (radius < 1) return source;
    QImage out(source.size(), QImage::Format_ARGB32_Premultiplied);
    if (out.isNull()) return QImage();
    // A new QImage has uninitialised pixels, so without the fill the corners outside the path
    // would show garbage.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    if (!painter.isActive()) return QImage();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(source.rect()), radius, radius, Qt::AbsoluteSize);
    painter.setClipPath(path, Qt::ReplaceClip);
    painter.drawImage(0, 0, source);
    return out;
}

}  // namespace catalogue
