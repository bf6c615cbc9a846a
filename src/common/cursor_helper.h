// The remote cursor's local pointer: raw RGBA and PNG cursor images into
// pixmaps, the remote machine's standard cursor ids onto Qt shapes, the
// duplicate test that keeps an identical cursor from being set again (the
// pointer would flicker), the application's override cursor, and the two
// Windows pointer facilities the play window was designed around:
// ShowCursor's display count and ClipCursor's confinement.
//
// Cursor images come from the remote machine: their sizes are computed in 64
// bits and bounded (512 x 512 pixels, 1 MiB of PNG, the PNG header's size
// read before decoding) so a hostile answer never allocates more than a
// small cursor needs.
//
// Threads: the UI thread only (Qt cursors and the X connection of Qt are
// that thread's). The display count, the last remote cursor and the
// confinement are plain UI-thread state.
#pragma once

#include <QCursor>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace cursor_helper {

// The largest cursor image accepted from the remote machine, per side.
inline constexpr int kMaxCursorSide = 512;
// The largest PNG cursor accepted, in bytes.
inline constexpr int64_t kMaxPngBytes = 1024 * 1024;

// The Qt shape of a standard Windows cursor id (32512 arrow ... 32672
// person); nothing for an id outside the table.
std::optional<Qt::CursorShape> shapeForSystemCursor(int32_t id);

// Rows top to bottom, 4 bytes per pixel R G B A (straight alpha), no row
// padding. A null pixmap (with the error line) for bad or oversized sizes and
// short data.
QPixmap CreatePixmapFromBitMapData(const std::string& bytes, int32_t width, int32_t height);

// A PNG, scaled (keeping the aspect ratio) to width x height when both are
// above 0 and differ from the image's size. A null pixmap (with the error
// line) for empty, oversized or undecodable data.
QPixmap CreatePixmapFromPngData(const std::string& bytes, int32_t width, int32_t height);

// Same shape, same hotspot, and both pixmaps null or pixel-equal.
bool cursorsEqual(const QCursor& a, const QCursor& b);

// --- The application's override cursor ---------------------------------------

// Pops override cursors while one is set, at most 101 times.
void restoreAllOverrideCursors();

// Replaces the override cursor with `cursor` unless an equal one is set.
// `source` names the caller in the debug line.
void setCursorSafely(const QCursor& cursor, const char* source);

// The cursor last applied from the remote machine; outlives play windows.
QCursor& lastCloudCursor();
// A new play window's start: the override cursor when one is set, else the
// default cursor.
void resetLastCloudCursor();

// --- ShowCursor's display count ------------------------------------------------

// Raises (show) or lowers the display count and returns the new count. The
// pointer is hidden while the count is below 0; the count only says so, the
// hiding itself is the Qt::BlankCursor override the caller sets.
int ShowCursor(bool show);
int displayCount();
// Back to 0 (a new play window, tests).
void resetDisplayCount();

// True when no blank override cursor is set and the display count is 0 or
// more (GetCursorInfo's CURSOR_SHOWING).
bool isSystemCursorVisible();

// --- ClipCursor ------------------------------------------------------------------

// How the pointer is kept inside a window.
enum class ConfineMethod {
    None,      // not confined
    Barriers,  // four XFixes pointer barriers around the client rectangle
    Grab,      // a pointer grab confined to the window (no XFixes 5)
};

// Confines the pointer to `widget`'s client rectangle (in root coordinates,
// device pixels: the pointer stays within [left, right - 1] x [top, bottom -
// 1]). The rectangle stays where it was made, as ClipCursor's does: the
// caller confines again when the window moves or is resized. A pointer
// outside the rectangle is first moved to its nearest point, as ClipCursor
// does. False (with a log line) without an X connection or window.
bool clipCursorTo(QWidget* widget);
// ClipCursor with no rectangle: the barriers are destroyed or the grab
// released. Harmless when not confined.
void releaseCursorClip();
ConfineMethod confineMethod();
// The confined rectangle as last made (root coordinates, right and bottom
// exclusive); empty when not confined.
struct ClipRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};
ClipRect clipRect();
// Tests: pretend the server has no XFixes 5, so the grab is used.
void setForceGrabFallback(bool force);

}  // namespace cursor_helper
