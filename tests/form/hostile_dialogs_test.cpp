// Texts from servers and peers through the message and confirm dialogs:
// shown as plain text, and the dialog stays within the screen whatever the
// text holds (run under ASan in the sanitizer build).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>

#include "form/confirmwidget.h"
#include "service/ui-service.h"
#include "support/modal_driver.h"

namespace {

TEST(HostileDialogTexts, PlainAndBounded) {
    const QSize screen = QGuiApplication::primaryScreen()->size();
    const struct {
        const char* name;
        QByteArray utf8;
    } cases[] = {
        {"64 KiB line", QByteArray(64 * 1024, 'A')},
        {"5000 newlines", QByteArray(5000, '\n')},
        {"invalid UTF-8", QByteArray("\xff\xfe\xc3\x28\xa0\xa1\xe2\x28\xa1", 9)},
        {"HTML", QByteArray("<b>bold</b><img src=x onerror=alert(1)><a href='http://evil'>link</a>")},
    };
    UIService service;
    for (const auto& c : cases) {
        const std::string text(c.utf8.constData(), static_cast<size_t>(c.utf8.size()));
        for (int kind = 0; kind < 2; ++kind) {
            bool seen = false;
            vltest::ModalDriver::answerNext("btnOk", [&](QWidget* dialog) {
                seen = true;
                auto* message = dialog->findChild<QLabel*>("labelMsg");
                ASSERT_NE(message, nullptr);
                EXPECT_EQ(message->textFormat(), Qt::PlainText) << c.name;
                EXPECT_LE(dialog->height(), screen.height()) << c.name;
                EXPECT_LE(dialog->width(), screen.width()) << c.name;
            });
            if (kind == 0) {
                service.showMessageDlg(text, text, "确定");
            } else {
                EXPECT_TRUE(service.showConfirmDlg(text, text, "确定", "取消")) << c.name;
            }
            EXPECT_TRUE(seen) << c.name;
        }
    }
}

}  // namespace
