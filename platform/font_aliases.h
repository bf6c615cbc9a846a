// Font families the client's design names but Linux does not ship.
//
// The UI asks for "Microsoft YaHei"; Qt is told to draw it with the CJK family
// installed from Debian (WenQuanYi Micro Hei), falling back to DejaVu Sans, so
// Chinese text renders with the intended metrics instead of empty boxes.
// Call on the UI thread once a QGuiApplication exists or before it is built.
#pragma once

namespace vlplatform {
void installFontAliases();
}
