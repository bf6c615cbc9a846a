/*
 * Registers the families Qt tries, in this order, when Microsoft YaHei isn't installed; the real
 * font wins if present.
 */
#include "platform/font_aliases.h"

#include <QFont>
#include <QStringList>

namespace vlplatform {
void installFontAliases() {
    QFont::insertSubstitutions(QStringLiteral("Microsoft YaHei"),
                               {QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("WenQuanYi Zen Hei"),
                                QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")});
}
}  // namespace vlplatform
