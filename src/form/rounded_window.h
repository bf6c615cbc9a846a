// The background of a frameless window with round corners (the login and
// queue dialogs).
#pragma once

class QWidget;

// Translucent where the desktop composes windows, so the window's own
// rounded drawing shows over what lies behind it; also where Qt's platform
// is not X11 (those platforms compose). On X11 with no compositing manager
// the server would show the transparent corners and soft edges black: there
// the window is opaque and a mask of its rounded rectangle cuts the corners
// out instead. Call once the window has its size, before it is first shown.
// UI thread.
void setRoundedWindowBackground(QWidget* window, int radius);
