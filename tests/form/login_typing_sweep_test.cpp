// A bounded typing sweep: random keys and clicks into every field of both
// login modes and of the set-password dialog. Nothing may crash, and every
// request that reaches the stand-in must have passed its window's checks.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <json/json.h>

#include <random>
#include <string>
#include <vector>

#include "form/accountdialogs.h"
#include "form/loginwidget.h"
#include "login_fixture.h"

namespace {

using vltest::pumpFor;

// Keys with the text they type (empty for editing and control keys).
const struct {
    Qt::Key key;
    const char* text;
} kKeys[] = {{Qt::Key_0, "0"},     {Qt::Key_1, "1"},      {Qt::Key_5, "5"},          {Qt::Key_9, "9"},
             {Qt::Key_A, "a"},     {Qt::Key_Z, "Z"},      {Qt::Key_Space, " "},      {Qt::Key_Minus, "-"},
             {Qt::Key_Plus, "+"},  {Qt::Key_Backspace, ""}, {Qt::Key_Delete, ""},    {Qt::Key_Left, ""},
             {Qt::Key_End, ""},    {Qt::Key_Return, ""},  {Qt::Key_Enter, ""},       {Qt::Key_Tab, ""}};
// The bursts mix input that passes the checks with input that must not. "abcdefgh" has exactly the
// eight characters a password needs, and the last entries would alter a request path if they got
// into one unchecked.
const char* const kBursts[] = {"13900004321", "1234", "abcdefgh", " ", "中文", "+86", "%0a", "../"};

// Types text one character at a time, non-Latin characters included.
void typeText(QWidget* field, const QString& text) {
    for (const QChar ch : text) {
        // Qt's key codes for ASCII letters equal the upper-case character, so 'a' (0x61) becomes
        // 0x41, Qt::Key_A. Other characters have no such code and travel only as the event's text.
        const int code = ch.unicode() < 0x80 ? ch.toUpper().unicode() : int(Qt::Key_unknown);
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key(code), QString(ch), Qt::NoModifier);
    }
}

bool allDigits(const std::string& s) {
    // An empty string counts as a failure, so a request with no phone number is caught as well.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

// Every recorded account request against the checks its sender makes;
// returns how many were checked.
size_t expectOnlyCheckedRequests(standin::StandinServer& server) {
    size_t checked = 0;
    for (const auto& r : server.requests()) {
        // Adds one for an account path and zero for others, which also match none of the branches
        // below.
        checked += r.path.rfind("/api/auth/", 0) == 0;
        Json::Value body;
        // The parse result is ignored on purpose: a request without a JSON body leaves no object
        // here, and the phone then stays empty.
        Json::Reader().parse(r.body, body);
        const std::string phone = body.isObject() ? body["mobile_phone"].asString() : std::string();
        if (r.path == "/api/auth/login") {
            EXPECT_TRUE(allDigits(phone)) << r.body;
            // Only an upper limit, since the login window sends shorter numbers too.
            EXPECT_LE(phone.size(), 11u);
            EXPECT_FALSE(body["sms_code"].asString().empty()) << r.body;
        } else if (r.path == "/api/auth/login_password") {
            EXPECT_TRUE(allDigits(phone)) << r.body;
            // The length is counted in QString units, not bytes: "中文" is six bytes of UTF-8 but
            // only two characters here.
            EXPECT_GE(QString::fromStdString(body["password"].asString()).size(), 8) << r.body;
        } else if (r.path.rfind("/api/auth/smscode2/", 0) == 0) {
            // The prefix "/api/auth/smscode2/" is 19 characters long, so the rest is the phone
            // number as it was put into the path.
            EXPECT_TRUE(allDigits(r.path.substr(19))) << r.path;
        } else if (r.path.rfind("/api/auth/realname/", 0) == 0) {
            EXPECT_FALSE(trimmed(body["name"].asString()).empty()) << r.body;
            EXPECT_FALSE(trimmed(body["identity"].asString()).empty()) << r.body;
            // The name has to arrive already trimmed, not merely be non-blank.
            EXPECT_EQ(body["name"].asString(), trimmed(body["name"].asString()));
        } else if (r.path == "/api/auth/set_password") {
            // Stricter than the login requests: exactly eleven digits.
            EXPECT_TRUE(allDigits(phone) && phone.size() == 11) << r.body;
            EXPECT_FALSE(trimmed(body["sms_code"].asString()).empty()) << r.body;
            EXPECT_GE(QString::fromStdString(body["password"].asString()).size(), 8) << r.body;
        }
    }
    return checked;
}

class TypingSweep : public vltest::AccountTest {
protected:
    // `steps` random actions on `fields` and `buttons`.
    void sweep(std::mt19937& rng, const std::vector<QLineEdit*>& fields, const std::vector<QPushButton*>& buttons,
               int steps) {
        for (int i = 0; i < steps; ++i) {
            // Of ten values, 0 to 5 send a single key, 6 and 7 a burst, 8 and 9 a button click.
            // The generator is used with a plain modulo because its output is fixed by the
            // standard, while that of the library distributions is not; a seed thus repeats the
            // same actions.
            const unsigned pick = rng() % 10;
            // Drawn on every step, even when a button is clicked. Moving or skipping this draw
            // would change the whole sequence for a given seed. The list must not be empty.
            QLineEdit* field = fields[rng() % fields.size()];
            if (pick < 6) {
                const auto& k = kKeys[rng() % (sizeof(kKeys) / sizeof(kKeys[0]))];
                QTest::sendKeyEvent(QTest::Click, field, k.key, QString::fromLatin1(k.text), Qt::NoModifier);
            } else if (pick < 8) {
                typeText(field, QString::fromUtf8(kBursts[rng() % (sizeof(kBursts) / sizeof(kBursts[0]))]));
            } else if (!buttons.empty()) {
                buttons[rng() % buttons.size()]->click();
            }
            // Lets answers and timers run in between the input, at steps 0, 25, 50 and so on, so
            // that they meet half-typed fields.
            if (i % 25 == 0) pumpFor(5);
        }
        pumpFor(300);
        server().releaseStalls();
    }
};

TEST_F(TypingSweep, LoginWindowBothModes) {
    std::mt19937 rng(20261214);
    LoginWidget window;
    window.show();
    auto* phone = window.findChild<QLineEdit*>("m_editPhoneNum");
    auto* code = window.findChild<QLineEdit*>("m_editSms");
    auto* password = window.findChild<QLineEdit*>("m_editPassword");
    auto* login = window.findChild<QPushButton*>("m_login");
    auto* sms = window.findChild<QPushButton*>("m_sms");
    for (int round = 0; round < 4; ++round) {
        // Rounds 0 and 2 use the code mode, 1 and 3 the password mode, so each mode is also
        // entered after the other has been used.
        window.setLoginMode(round % 2);
        if (!window.isVisible()) window.show();
        if (round % 2 == 0) {
            sweep(rng, {phone, code}, {login, sms}, 150);
        } else {
            sweep(rng, {phone, password}, {login}, 150);
        }
        pumpFor(100);
    }
    EXPECT_GT(expectOnlyCheckedRequests(server()), 0u);  // the sweep reached the service
}

TEST_F(TypingSweep, SetPasswordDialog) {
    std::mt19937 rng(1214);
    // Mode 1 is the one the login window's forgot-password button opens. With an empty phone the
    // sweep has to fill in the number itself.
    SetPasswordWidget dialog(nullptr, 1, QString());
    dialog.show();
    SetPasswordForm* f = dialog.form();
    sweep(rng, {f->editPhone, f->editSms, f->editPassword, f->editConfirmPassword}, {f->btnGetSms, f->btnSubmit},
          300);
    EXPECT_GT(expectOnlyCheckedRequests(server()), 0u);  // the sweep reached the service
}

TEST_F(TypingSweep, RealNameDialog) {
    std::mt19937 rng(4321);
    signInLocally();
    RealNameAuthWidget dialog;
    dialog.show();
    RealNameAuthForm* f = dialog.form();
    // The outcome of the wait is not asserted; the sweep goes on either way.
    vltest::pumpUntil([&] { return dialog.verified(); });
    sweep(rng, {f->editName, f->editIdCard}, {f->btnAuth}, 200);
    // Without this count a sweep that sent nothing would pass, because there would be no request
    // to check.
    EXPECT_GT(expectOnlyCheckedRequests(server()), 0u);  // the sweep reached the service
}

}  // namespace
