// The background of a frameless window that is not a plain rectangle (the
// login and queue dialogs' round corners, the occupied-game ball).
#pragma once

class QRegion;
class QWidget;

// Translucent where the desktop composes windows, so the window's own
// drawing shows over what lies behind it; also where Qt's platform is not
// X11 (those platforms compose). On X11 with no compositing manager the
// server would show the transparent parts and soft edges black: there the
// window is opaque and a mask of `shape` (in the window's own coordinates)
// cuts the rest out instead. Call once the window has its size, before it is
// first shown. Returns whether the window is translucent. UI thread.
bool setShapedWindowBackground(QWidget* window, const QRegion& shape);

// The same for a window that is a rounded rectangle of its whole size.
void setRoundedWindowBackground(QWidget* window, int radius);
