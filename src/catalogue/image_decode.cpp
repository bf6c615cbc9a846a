#include "catalogue/image_decode.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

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

bool imageSizeAllowed(const QSize& size) {
    return size.width() >= 1 && size.height() >= 1 && size.width() <= kMaxImageSidePx &&
           size.height() <= kMaxImageSidePx &&
           static_cast<qint64>(size.width()) * size.height() <= kMaxImagePixels;
}

namespace {

ImageReadResult readFrom(QIODevice* device) {
    ImageReadResult result;
    QImageReader reader(device);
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

ImageReadResult readImageFileGuarded(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ImageReadResult result;
        result.failure = ImageReadFailure::Corrupt;
        result.detail = file.errorString();
        return result;
    }
    if (file.size() == 0) {
        ImageReadResult result;
        result.failure = ImageReadFailure::Empty;
        return result;
    }
    return readFrom(&file);
}

QImage createRoundedImage(const QImage& source, int radius) {
    if (source.isNull() || source.width() < 1 || source.height() < 1) return QImage();
    if (radius < 1) return source;
    QImage out(source.size(), QImage::Format_ARGB32_Premultiplied);
    if (out.isNull()) return QImage();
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
