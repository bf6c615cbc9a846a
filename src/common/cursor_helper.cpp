/*
 * Turns cursor images and ids from the remote machine into Qt pixmaps and shapes, and keeps the
 * application's override cursor and a show/hide count. The two image converters check sizes before
 * they allocate or decode, and answer a failure with a log line and a null pixmap. setCursorSafely
 * compares a cursor with the current override and, if they differ, empties Qt's override stack
 * before pushing the new one. It changes neither the remembered cursor nor the count;
 * isSystemCursorVisible is where the count and the override cursor are looked at together.
 */
#include "common/cursor_helper.h"

#include <QBuffer>
#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMetaEnum>

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace cursor_helper {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Whole microseconds / 1000.0, as the timing lines print them.
double msSince(SteadyClock::time_point start) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
    return static_cast<double>(us) / 1000.0;
}

struct SystemCursor {
    int32_t id;
    Qt::CursorShape shape;
};

// Several ids share a shape, so the table can be read from id to shape but not back: 32512, 32641,
// 32671 and 32672 all give the arrow. An id in a gap, such as 32647, gives nullopt from
// shapeForSystemCursor.
constexpr SystemCursor kSystemCursors[] = {
    {32512, Qt::ArrowCursor},        {32513, Qt::IBeamCursor},      {32514, Qt::WaitCursor},
    {32515, Qt::CrossCursor},        {32516, Qt::UpArrowCursor},    {32640, Qt::SizeAllCursor},
    {32641, Qt::ArrowCursor},        {32642, Qt::SizeFDiagCursor},  {32643, Qt::SizeBDiagCursor},
    {32644, Qt::SizeHorCursor},      {32645, Qt::SizeVerCursor},    {32646, Qt::SizeAllCursor},
    {32648, Qt::ForbiddenCursor},    {32649, Qt::PointingHandCursor}, {32650, Qt::WaitCursor},
    {32651, Qt::WhatsThisCursor},    {32671, Qt::ArrowCursor},      {32672, Qt::ArrowCursor},
};

int g_displayCount = 0;

QCursor& lastCursorStorage() {
    static QCursor cursor;
    return cursor;
}

QString shapeName(Qt::CursorShape shape) {
    const QMetaEnum e = QMetaEnum::fromType<Qt::CursorShape>();
    const char* key = e.valueToKey(shape);
    return key ? QString::fromLatin1(key) : QString::number(static_cast<int>(shape));
}

QString details(const QCursor& cursor, const char* source) {
    const QPixmap pm = cursor.pixmap();
    const QString pixmap = pm.isNull() ? QStringLiteral("null") : QStringLiteral("%1x%2").arg(pm.width()).arg(pm.height());
    return QStringLiteral(" source=%1 shape=%2 pixmap=%3 hotspot=(%4,%5)")
        .arg(QString::fromLatin1(source), shapeName(cursor.shape()), pixmap)
        .arg(cursor.hotSpot().x())
        .arg(cursor.hotSpot().y());
}

bool isBlankWithoutPixmap(const QCursor* cursor) {
    return cursor && cursor->shape() == Qt::BlankCursor && cursor->pixmap().isNull();
}

}  // namespace

std::optional<Qt::CursorShape> shapeForSystemCursor(int32_t id) {
    for (const SystemCursor& c : kSystemCursors) {
        if (c.id == id) return c.shape;
    }
    return std::nullopt;
}

QPixmap CreatePixmapFromBitMapData(const std::string& bytes, int32_t width, int32_t height) {
    try {
        if (bytes.empty() || width <= 0 || height <= 0) {
            LOG(WARNING) << "Invalid parameters for CreatePixmapFromBitMapData: width=" << width << ", height=" << height
                         << ", bits size=" << bytes.size();
            return {};
        }
        // The sizes come from the remote machine: refused before any
        // arithmetic could wrap or any image is allocated.
        if (width > kMaxCursorSide || height > kMaxCursorSide) {
            LOG(ERROR) << "Cursor image too large: " << width << "x" << height << " (limit " << kMaxCursorSide << "x"
                       << kMaxCursorSide << ")";
            return {};
        }
        // With both sides at most 512 this is at most 1,048,576. A 32x32 image needs 4096 bytes:
        // 4095 are refused, and bytes beyond 4096 are ignored.
        const int64_t expected = static_cast<int64_t>(width) * static_cast<int64_t>(height) * 4;
        if (static_cast<int64_t>(bytes.size()) < expected) {
            LOG(ERROR) << "Bitmap data size insufficient: expected " << expected << " bytes, got " << bytes.size()
                       << " bytes";
            return {};
        }
        QImage image(width, height, QImage::Format_ARGB32);
        if (image.isNull()) {
            LOG(ERROR) << "Failed to create QImage with size " << width << "x" << height;
            return {};
        }
        image.fill(Qt::transparent);
        const auto* src = reinterpret_cast<const uint8_t*>(bytes.data());
        for (int y = 0; y < height; ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            const uint8_t* p = src + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
            // qRgba packs the four bytes into the 0xAARRGGBB value that Format_ARGB32 stores: 255,
            // 0, 0, 128 becomes 0x80FF0000. The format is not premultiplied, so the colours go in
            // unchanged.
            for (int x = 0; x < width; ++x, p += 4) row[x] = qRgba(p[0], p[1], p[2], p[3]);
        }
        QPixmap pixmap = QPixmap::fromImage(image);
        if (pixmap.isNull()) {
            LOG(ERROR) << "Failed to create QPixmap from QImage";
            return {};
        }
        return pixmap;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception in CreatePixmapFromBitMapData: " << e.what();
    } catch (...) {
        LOG(ERROR) << "Unknown exception in CreatePixmapFromBitMapData";
    }
    return {};
}

QPixmap CreatePixmapFromPngData(const std::string& bytes, int32_t width, int32_t height) {
    try {
        if (bytes.empty()) {
            LOG(WARNING) << "Empty PNG data provided";
            return {};
        }
        if (static_cast<int64_t>(bytes.size()) > kMaxPngBytes) {
            LOG(ERROR) << "PNG data too large: " << bytes.size() << " bytes (limit " << kMaxPngBytes << ")";
            return {};
        }
        const auto start = SteadyClock::now();
        // fromRawData does not copy, so the array reads straight from bytes, which outlives both
        // it and the buffer here. The limit above keeps the size well inside an int.
        const QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size()));
        QBuffer buffer;
        buffer.setData(data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "PNG");
        // The header's size, read before the pixels: a small PNG can declare
        // an image of gigabytes.
        const QSize declared = reader.size();
        // An invalid size passes this test but fails the next one, where the check on declared
        // comes before the read, so an image with no readable size is not decoded.
        if (declared.isValid() && (declared.width() > kMaxCursorSide || declared.height() > kMaxCursorSide)) {
            LOG(ERROR) << "Cursor image too large: " << declared.width() << "x" << declared.height() << " (limit "
                       << kMaxCursorSide << "x" << kMaxCursorSide << ")";
            return {};
        }
        QImage image;
        if (!declared.isValid() || !reader.read(&image) || image.isNull()) {
            LOG(ERROR) << "Failed to load PNG data, size: " << bytes.size();
            return {};
        }
        const double loadMs = msSince(start);
        // Formatted only when written: cursor updates are frequent.
        LOG_IF(INFO, google::GLOG_INFO >= FLAGS_minloglevel) << "PNG data loaded successfully:" << " Original size: " << image.width() << "x" << image.height()
                  << ", PNG data size: " << bytes.size() << " bytes" << ", Load time: " << loadMs << "ms";

        const auto scaleStart = SteadyClock::now();
        // A width or height of 0 or less keeps the image's own size. The target is a box the image
        // must fit, so the result can be smaller on one side: 64x32 asked for as 32x32 becomes
        // 32x16. A request of 1000x1000 is first cut to 512x512.
        if (width > 0 && height > 0 && QSize(width, height) != image.size()) {
            const int w = std::min(width, kMaxCursorSide);
            const int h = std::min(height, kMaxCursorSide);
            image = image.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            if (image.isNull()) {
                LOG(ERROR) << "Failed to scale image to " << w << "x" << h;
                return {};
            }
        }
        const double scaleMs = msSince(scaleStart);

        const auto pixmapStart = SteadyClock::now();
        QPixmap pixmap = QPixmap::fromImage(image);
        if (pixmap.isNull()) {
            LOG(ERROR) << "Failed to create QPixmap from PNG image";
            return {};
        }
        const double pixmapMs = msSince(pixmapStart);
        const double totalMs = msSince(start);
        LOG_IF(INFO, google::GLOG_INFO >= FLAGS_minloglevel) << "PNG cursor creation completed:" << " Final size: " << pixmap.width() << "x" << pixmap.height()
                  << ", PNG load time: " << loadMs << "ms" << ", Scale time: " << scaleMs << "ms"
                  << ", QPixmap create time: " << pixmapMs << "ms" << ", Total processing time: " << totalMs << "ms";
        // Each stage has its own limit in milliseconds and the total has another, so one call can
        // write several warnings. A load of 6, scaling of 1 and pixmap of 1 in a total of 9 write
        // only the first.
        if (loadMs > 5) LOG(WARNING) << "SLOW PNG LOAD: " << loadMs << "ms for " << bytes.size() << " bytes";
        if (scaleMs > 3) LOG(WARNING) << "SLOW IMAGE SCALING: " << scaleMs << "ms";
        if (pixmapMs > 2) LOG(WARNING) << "SLOW QPIXMAP CREATION: " << pixmapMs << "ms";
        if (totalMs > 10) LOG(WARNING) << "SLOW PNG PROCESSING: " << totalMs << "ms total";
        return pixmap;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception in CreatePixmapFromPngData: " << e.what();
    } catch (...) {
        LOG(ERROR) << "Unknown exception in CreatePixmapFromPngData";
    }
    return {};
}

// The tests run from cheap to costly: pixels come last, since toImage may have to copy the whole
// pixmap. Cursors made from pixmaps share one shape value, so for them the hotspot and the pixels
// decide.
bool cursorsEqual(const QCursor& a, const QCursor& b) {
    if (a.shape() != b.shape() || a.hotSpot() != b.hotSpot()) return false;
    const QPixmap pa = a.pixmap();
    const QPixmap pb = b.pixmap();
    if (pa.isNull() && pb.isNull()) return true;
    if (pa.isNull() != pb.isNull()) return false;
    if (pa.size() != pb.size()) return false;
    return pa.toImage() == pb.toImage();
}

void restoreAllOverrideCursors() {
    for (int i = 0; i < 101 && QGuiApplication::overrideCursor(); ++i) QGuiApplication::restoreOverrideCursor();
}

// The pointer current leads into Qt's override stack, so it is used only before that stack is
// emptied. If cursor is itself a reference to the override cursor, it compares equal and the call
// returns before a pop could destroy it.
void setCursorSafely(const QCursor& cursor, const char* source) {
    const QCursor* current = QGuiApplication::overrideCursor();
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    if (current && cursorsEqual(*current, cursor)) {
        LOG(INFO) << "[" << time.toStdString() << "] [CursorDebug] setCursorSafely skip duplicate"
                  << details(cursor, source).toStdString();
        return;
    }
    // setOverrideCursor pushes, so without this the stack would grow with each cursor change. A
    // stack of up to 101 entries ends up with just the new one.
    restoreAllOverrideCursors();
    QGuiApplication::setOverrideCursor(cursor);
    LOG(INFO) << "[" << time.toStdString() << "] [CursorDebug] setCursorSafely" << details(cursor, source).toStdString();
}

QCursor& lastCloudCursor() { return lastCursorStorage(); }

// The cursor is copied, since Qt's pointer stops being valid once that override is popped.
void resetLastCloudCursor() {
    const QCursor* current = QGuiApplication::overrideCursor();
    lastCursorStorage() = current ? *current : QCursor();
}

// The count is not clamped: after two hides from 0 it is -2, and one show brings it only to -1,
// still hidden.
int ShowCursor(bool show) {
    g_displayCount += show ? 1 : -1;
    return g_displayCount;
}

int displayCount() { return g_displayCount; }

void resetDisplayCount() { g_displayCount = 0; }

// Either condition alone hides: a blank override with the count at 0 gives false, and so does a
// count of -1 with an arrow set. With no override cursor only the count decides.
bool isSystemCursorVisible() {
    if (isBlankWithoutPixmap(QGuiApplication::overrideCursor())) return false;
    return g_displayCount >= 0;
}

}  // namespace cursor_helper
