// The play window's video area as the on-screen renderer tests make it: a
// native widget of the given size at the screen's top-left, shown and settled
// (its window mapped and exposed) before a renderer is put inside.
#pragma once

#include <QWidget>

#include <memory>

#include "support/qt_pump.h"

namespace rendertest {

inline std::unique_ptr<QWidget> shownNativeHost(int width, int height) {
    auto host = std::make_unique<QWidget>();
    host->setAttribute(Qt::WA_NativeWindow);
    host->resize(width, height);
    host->move(0, 0);
    host->show();
    vltest::pumpUntil([&] { return host->isVisible(); });
    vltest::pumpFor(50);
    return host;
}

}  // namespace rendertest
