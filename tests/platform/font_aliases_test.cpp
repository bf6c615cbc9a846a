// The UI font family the client asks for, on a Linux font set.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>

#include "platform/font_aliases.h"

namespace {

TEST(FontAliasTest, TheUiFontResolvesToAFamilyWithChineseGlyphs) {
    vlplatform::installFontAliases();
    QFont font(QStringLiteral("Microsoft YaHei"));
    font.setPointSize(12);
    const QString family = QFontInfo(font).family();
    EXPECT_EQ(family.toStdString(), "WenQuanYi Micro Hei");
    // "Velaro云电脑": the application name must draw, not fall back to boxes.
    QFontMetrics metrics(font);
    for (QChar c : QString::fromUtf8("云电脑")) EXPECT_TRUE(metrics.inFont(c)) << c.unicode();
}

}  // namespace
