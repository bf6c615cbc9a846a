// The feedback window and its upload worker against the stand-in over HTTPS:
// the upload-URL request, the archive, the PUT bodies, the report, failures
// of either request, hostile upload URLs, and the form's own rules.
#include <gtest/gtest.h>
#include <json/json.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <utime.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/instance_context.h"
#include "crash/crash-mgr.h"
#include "form/feedbackwidget.h"
#include "form/feedbackworker.h"
#include "login_fixture.h"
#include "service/data-service.h"

namespace fs = std::filesystem;
using standin::BusinessApi;

namespace vltest {
namespace {

// Drives the real feedback form through its widgets and checks what its worker sent to a local
// test server. A test prepares server answers and files, picks pictures, fills the fields and
// clicks submit; it then waits for a toast and reads the recorded requests and uploads. The
// fixture owns the window, built on first use, and the temporary folder in which the worker packs
// its archive. The worker's requests run on the test's own thread, so waiting means pumping
// events, not sleeping. The category request goes out when the window is built, so its answer must
// be prepared before that.
const char* const kThanks = "感谢您的反馈，我们会尽快处理！";

// Entry names of a zip archive held in memory, in archive order.
std::vector<std::string> zipEntries(const std::string& bytes, const std::string& scratch) {
    // unzOpen64 takes a path, so the bytes go to disk first and the file stays there. Callers pass
    // a path in the fixture's file folder, not in the watched temporary folder, where it would
    // count as a leftover.
    writeFile(scratch, bytes);
    std::vector<std::string> names;
    unzFile zip = unzOpen64(scratch.c_str());
    if (zip == nullptr) return names;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        // Entry names must be shorter than 512 bytes: minizip adds the terminating zero only when
        // the name leaves room for it.
        char name[512] = {};
        unz_file_info64 info;
        // Breaking instead of returning keeps the names read so far and still closes the archive.
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) break;
        names.push_back(name);
    }
    unzClose(zip);
    return names;
}

// One flat colour with a dotted middle column: a 40 by 30 picture gets red pixels at x 20 and y 0,
// 7, 14, 21 and 28. A failed ASSERT leaves only this helper, so the calling test goes on with the
// failure recorded.
void makePicture(const std::string& path, int width, int height, const char* format = "PNG") {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    for (int y = 0; y < height; y += 7) image.setPixel(width / 2, y, qRgb(250, 10, 10));
    ASSERT_TRUE(image.save(QString::fromStdString(path), format));
}

// Sets the access and modification times to the same second. Call it after the last write to the
// file, since writing moves the modification time to now.
void setMtime(const std::string& path, time_t when) {
    struct utimbuf times {
        when, when
    };
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// Tests reach the form through window() and child(), so the first widget they touch builds it.
// Profile, logs and category answer that should apply from the start are set up before that; the
// other server answers may change between submissions.
class FeedbackTest : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        // The fixture clears the login record directly; the uid mirror the
        // worker reads follows the store's setters.
        DataService::instance().resetLoginData();
        m_files = std::make_unique<TempDir>("vlfbfiles");
        // The worker's temporary folder, watched for leftovers.
        m_tmp = std::make_unique<TempDir>("vlfbtmp");
        // TMPDIR holds for the whole process, so it is set before a window exists; the archives of
        // this test's submissions then land under m_tmp, where tempLeftovers() finds them.
        m_tmpEnv = std::make_unique<ScopedEnv>("TMPDIR", m_tmp->path());
    }
    void TearDown() override {
        // The window goes first, while its temporary folder and the TMPDIR setting still exist, so
        // that a worker that is still running can remove its archive.
        m_window.reset();  // stops a worker still waiting
        m_tmpEnv.reset();
        AccountTest::TearDown();
    }

    // Builds the window once and returns the same one until m_window is reset; the next call then
    // builds a new one, with a new category request. An existing window is not shown again here,
    // so a test that needs it visible after a submission calls show() itself.
    FeedbackWidget& window() {
        if (!m_window) {
            // The category answer (or its failure) is handled before the
            // test acts; connected before the window, this runs just before
            // the window's own slot, in the same emission.
            bool answered = false;
            // Both connections end with this local object when the block is left, so no later
            // signal can write to the dead flag.
            QObject context;
            QObject::connect(RequestData::instance(), &RequestData::sigGetFeedbackQueryTypeFinished, &context,
                             [&] { answered = true; });
            // A failure counts as an answer too; otherwise a category request answered with status
            // 500 would keep the wait running to its limit.
            QObject::connect(RequestData::instance(), &RequestData::sigRequestFailed, &context,
                             [&] { answered = true; });
            m_window = std::make_unique<FeedbackWidget>();
            EXPECT_TRUE(pumpUntil([&] { return answered; })) << "no category answer";
            m_window->show();
        }
        return *m_window;
    }
    template <typename T>
    T* child(const char* name) {
        // Looks up by object name and type together. Callers use the result unchecked, so the
        // names must match those in the form; on a mismatch the expectation prints the name first.
        T* w = window().findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Picks a file through Qt's own file dialog, as a user would.
    void addPicture(const std::string& path) {
        // Registered before the click, because click() runs the slot at once and does not return
        // until the dialog is closed. The path is copied into the handler, which runs later.
        whenModal("QFileDialog", [path](QWidget* modal) {
            // QFileDialog makes done() protected, so the handler calls it through QDialog; the
            // call is virtual and still runs the file dialog's version, which checks the typed
            // name.
            auto* dialog = static_cast<QFileDialog*>(modal);
            dialog->selectFile(QString::fromStdString(path));
            // The typed name wins over the list's selection, which the
            // dialog's directory model may still be changing.
            if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit")) {
                edit->setText(QString::fromStdString(path));
            }
            // Accepted with the typed name, as the Open button would.
            static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
        });
        child<QPushButton>("btn_add_image")->click();
    }
    // Replaces both fields, so leaving out the contact also clears one entered by an earlier case.
    void describe(const QString& text, const QString& contact = QString()) {
        child<QTextEdit>("text_description")->setPlainText(text);
        child<QLineEdit>("edit_contact")->setText(contact);
    }
    // Submits and waits for the worker's outcome toast.
    void submitAndWait(const std::string& outcomePrefix = kThanks) {
        child<QPushButton>("btn_submit")->click();
        // Toasts accumulate, so a test that submits repeatedly calls clearToasts() first; an old
        // toast with the same prefix would end this wait at once.
        EXPECT_TRUE(pumpUntil(
            [&] {
                for (const auto& t : toastTexts())
                    if (t.rfind(outcomePrefix, 0) == 0) return true;
                return false;
            },
            15000))
            << "no toast starting with " << outcomePrefix;
        // The toast can come before the submission is over. Without this second wait the next
        // click could meet a disabled button, and a leftover check could run too early.
        pumpUntil([&] { return !window().isSubmitting(); });
    }
    // The profile folders the worker reads (current profile uid).
    std::string logDir() const { return instance_context::getProfileDir(instance_context::currentUid()) + "/log"; }
    std::string crashReports() const { return crash::getCrashDir() + "/reports"; }
    std::string file(const std::string& name) const { return m_files->file(name); }
    // Whatever is left in the temporary folder (the worker's private folders included).
    std::vector<std::string> tempLeftovers() const {
        // Folders and files each count, so one waiting archive gives two entries: its private
        // folder and the zip inside.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(m_tmp->path())) out.push_back(e.path().string());
        return out;
    }
    Json::Value lastJson(const char* path) {
        auto r = server().lastRequest("POST", path);
        // Stays null if no such request arrived. Fields read from it are then an empty string or
        // 0, so a missing request shows up as a failed comparison, not as a crash.
        Json::Value v;
        if (r) Json::Reader().parse(r->body, v);
        return v;
    }
    std::vector<std::string> askedNames() {
        std::vector<std::string> out;
        // The order is that of the request, pictures as selected and then the archive, so an index
        // here also identifies a picture in the upload scripts.
        const Json::Value asked = lastJson("/api/feedback/gen_upload_urls");
        for (const auto& n : asked["files"]) out.push_back(n.asString());
        return out;
    }
    // The files field is a string that itself holds JSON text, closed by a newline, so tests
    // compare it character by character.
    std::string reportFiles() { return lastJson("/api/feedback/report")["files"].asString(); }

    void clearToasts() { ui().clear(); }

    // Members are destroyed from the last to the first, so the window would go before the folders
    // and the TMPDIR setting even without the explicit resets.
    std::unique_ptr<TempDir> m_tmp;
    std::unique_ptr<ScopedEnv> m_tmpEnv;
    std::unique_ptr<TempDir> m_files;
    std::unique_ptr<FeedbackWidget> m_window;
};

// ---------------------------------------------------------------- the worker

TEST_F(FeedbackTest, PicturesAndArchiveAreNamedPackedUploadedAndReported) {
    signInLocally();
    // logDir() depends on the current uid, so the uid is set before the log files are created;
    // otherwise they would lie in another profile's folder.
    instance_context::setCurrentUid(kAccountUid);
    fs::create_directories(logDir());
    writeFile(logDir() + "/vlgame.log", "current log\n");
    // Name order and time order disagree: the archive must follow the times.
    writeFile(logDir() + "/vlgame_20260101_000000.log.zip", "rotated newer");
    writeFile(logDir() + "/vlgame_20260102_000000.log.zip", "rotated older");
    // A rotated log of zero bytes is left out of the archive: the entry list checked below has no
    // 20260103 name.
    writeFile(logDir() + "/vlgame_20260103_000000.log.zip", "");
    // The larger time is the newer file, so 20260101 must come before 20260102 in the archive
    // although its name sorts as the older one.
    setMtime(logDir() + "/vlgame_20260101_000000.log.zip", 1800000000);
    setMtime(logDir() + "/vlgame_20260102_000000.log.zip", 1700000000);
    fs::create_directories(crashReports());
    writeFile(crashReports() + "/report-1.dmp", "MDMP crash");

    // Twice the preview's 800 by 600 in both directions. The upload is compared with the file's
    // bytes, so sending the reduced preview would fail.
    makePicture(file("big.png"), 1600, 1200);
    makePicture(file("small.jpg"), 40, 30, "JPG");
    addPicture(file("big.png"));
    addPicture(file("small.jpg"));
    ASSERT_EQ(window().imagePaths().size(), 2);
    // Previewed reduced, kept on disk unchanged.
    EXPECT_EQ(window().images()[0]->size(), QSize(800, 600));
    // The outer spaces are there to be trimmed in the report, while the text field must keep them.
    describe(QStringLiteral("  游戏画面卡顿，掉帧严重  "), " 13800001234 ");
    submitAndWait();

    const std::vector<std::string> names = askedNames();
    ASSERT_EQ(names.size(), 3u);
    const QString uid = QString::number(kAccountUid);
    const QRegularExpression pic("^pic_" + uid + "_(\\d{13})_(\\d{4})\\.(png|jpg)$");
    const QRegularExpression log("^log_crash_" + uid + "_(\\d{13})_(\\d{4})\\.zip$");
    for (int i = 0; i < 2; ++i) {
        auto m = pic.match(QString::fromStdString(names[i]));
        ASSERT_TRUE(m.hasMatch()) << names[i];
        const int random = m.captured(2).toInt();
        // The pattern alone admits any four digits, 0000 and 9999 included; this narrows them to
        // 1000 through 9998.
        EXPECT_TRUE(random >= 1000 && random <= 9998) << names[i];
        EXPECT_EQ(m.captured(3), i == 0 ? "png" : "jpg") << "selection order";
    }
    ASSERT_TRUE(log.match(QString::fromStdString(names[2])).hasMatch()) << names[2];

    const auto uploads = accountApi().uploadedFiles();
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads.at(names[0]), readFile(file("big.png")));
    EXPECT_EQ(uploads.at(names[1]), readFile(file("small.jpg")));
    EXPECT_EQ(zipEntries(uploads.at(names[2]), file("check.zip")),
              (std::vector<std::string>{"vlgame.log", "vlgame_20260101_000000.log.zip",
                                        "vlgame_20260102_000000.log.zip", "report-1.dmp"}));

    const Json::Value report = lastJson("/api/feedback/report");
    EXPECT_EQ(report["content"].asString(), "游戏画面卡顿，掉帧严重");
    EXPECT_EQ(report["contact"].asString(), "13800001234");
    EXPECT_EQ(report["type"].asInt(), 1) << "the first category of the service's list";
    EXPECT_EQ(reportFiles(), "[{\"key\":\"feedback/" + names[0] + "\",\"type\":\"pic\"},{\"key\":\"feedback/" +
                                 names[1] + "\",\"type\":\"pic\"},{\"key\":\"feedback/" + names[2] +
                                 "\",\"type\":\"log\"}]\n");
    EXPECT_TRUE(tempLeftovers().empty()) << "the archive and its folder are removed after the answer";
    // Closing on submit only hid the window: the input stays.
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_EQ(window().imagePaths().size(), 2);
    EXPECT_EQ(child<QTextEdit>("text_description")->toPlainText(), QStringLiteral("  游戏画面卡顿，掉帧严重  "));
}

TEST_F(FeedbackTest, ArchiveIsPrivateWhileItWaits) {
    instance_context::setCurrentUid(0);
    fs::create_directories(logDir());
    // The log gives the worker something to pack. Without files it would skip the upload-URL
    // request and go straight to the report.
    writeFile(logDir() + "/vlgame.log", "guest log\n");
    // With no answer to this request the worker stops after writing the archive and before
    // uploading it, which leaves time to inspect the file on disk.
    accountApi().setAnswerShape("feedback/gen_upload_urls", BusinessApi::AnswerShape::NoAnswer);
    describe("abcdefg");
    child<QPushButton>("btn_submit")->click();
    // The worker's request runs on this (the UI) thread: pump, do not block.
    ASSERT_TRUE(pumpUntil([&] { return server().hits("POST", "/api/feedback/gen_upload_urls") == 1; }));
    std::vector<std::string> left = tempLeftovers();
    ASSERT_EQ(left.size(), 2u);  // the private folder and the archive in it
    // The folder's path is a prefix of the archive's path, so sorting puts the folder first
    // whatever order the directory walk gave.
    std::sort(left.begin(), left.end());
    struct stat dirStat {};
    struct stat zipStat {};
    ASSERT_EQ(stat(left[0].c_str(), &dirStat), 0);
    ASSERT_EQ(stat(left[1].c_str(), &zipStat), 0);
    EXPECT_EQ(dirStat.st_mode & 0777, 0700u);
    EXPECT_EQ(zipStat.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::path(left[1]).filename().string().rfind("log_crash_0_", 0), 0u) << "a guest's name";
    // Submit stays disabled while this submission runs: no second worker.
    EXPECT_FALSE(child<QPushButton>("btn_submit")->isEnabled());
    // Calls the slot directly, past the disabled button, so the form's own guard is tested too.
    // The pumping after it gives a wrongly started second request time to arrive.
    window().onSubmitClicked();
    pumpFor(200);
    EXPECT_EQ(server().hits("POST", "/api/feedback/gen_upload_urls"), 1u);
    // Destroying the window ends the waiting worker and removes its archive.
    server().releaseStalls();
    // No events are pumped between this and the check, so the destructor itself must wait for the
    // worker and the removal of its archive.
    m_window.reset();
    EXPECT_TRUE(tempLeftovers().empty());
}

TEST_F(FeedbackTest, NothingToUploadSendsTheReportAtOnceWithNull) {
    describe("abcde");
    submitAndWait();
    EXPECT_EQ(server().hits("POST", "/api/feedback/gen_upload_urls"), 0u);
    // The text is JSON null, not an empty array.
    EXPECT_EQ(reportFiles(), "null\n");
}

TEST_F(FeedbackTest, GuestPictureNamesCarryUidZero) {
    makePicture(file("a.png"), 20, 20);
    addPicture(file("a.png"));
    describe("abcde");
    submitAndWait();
    const auto names = askedNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("pic_0_", 0), 0u) << names[0];
}

// Upload answers the worker must not follow blindly: refused PUTs, omitted
// and unasked files, a local-file URL.
TEST_F(FeedbackTest, UploadFailuresAndHostileAnswersLeaveFilesOutOfTheReport) {
    const std::string canary = file("canary.txt");
    writeFile(canary, "keep me");
    struct Case {
        const char* name;
        BusinessApi::FeedbackScript script;
        std::vector<size_t> reported;  // indexes of the three pictures
    };
    BusinessApi::FeedbackScript forbidden;
    // Keys are positions in the list of asked files. Refusing 0 and 2 leaves picture 1 as the one
    // reported, as the case table expects.
    forbidden.putStatus[0] = 403;
    forbidden.putStatus[2] = 400;
    BusinessApi::FeedbackScript omitted;
    omitted.omitted = {1};
    omitted.added = {"pic_321_1_1000.png", "../../etc/passwd"};
    BusinessApi::FeedbackScript fileUrl;
    // A PUT that followed this URL would overwrite the canary, whose text is read back at the end.
    fileUrl.putUrlOverride[0] = "file://" + canary;
    fileUrl.putUrlOverride[1] = "ftp://127.0.0.1/x";
    const std::vector<Case> cases = {
        {"403 and 400", forbidden, {1}},
        {"omitted and added", omitted, {0, 2}},
        {"file and ftp URLs", fileUrl, {2}},
    };
    for (const char* n : {"p0.png", "p1.png", "p2.png"}) makePicture(file(n), 24, 24);
    for (const char* n : {"p0.png", "p1.png", "p2.png"}) addPicture(file(n));
    ASSERT_EQ(window().imagePaths().size(), 3);
    // One window and one selection serve all three cases, since a submission keeps the form's
    // input.
    describe("abcdef");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        accountApi().clearUploads();
        accountApi().setFeedbackScript(c.script);
        clearToasts();
        // Waits for the thanks: files that could not be uploaded are dropped from the report, but
        // the submission still succeeds.
        submitAndWait();
        const auto names = askedNames();
        ASSERT_EQ(names.size(), 3u);
        std::string expected = "[";
        for (size_t i : c.reported) {
            // A length above 1 means an entry already follows the bracket. For indexes 0 and 2
            // this gives the bracket, entry 0, a comma and entry 2.
            if (expected.size() > 1) expected += ",";
            expected += "{\"key\":\"feedback/" + names[i] + "\",\"type\":\"pic\"}";
        }
        expected += "]\n";
        EXPECT_EQ(reportFiles(), expected);
        EXPECT_EQ(accountApi().uploadedFiles().size(), c.reported.size());
        EXPECT_EQ(accountApi().uploadedFiles().count("pic_321_1_1000.png"), 0u) << "never asked for";
    }
    EXPECT_EQ(readFile(canary), "keep me");
}

// A failed request or a refused report ends the submission with the
// failure toast; the worker's thread ends and its archive is removed.
TEST_F(FeedbackTest, FailedRequestsAndRefusedReportsEndTheSubmission) {
    struct Case {
        const char* name;
        const char* route;
        BusinessApi::AnswerShape shape;
        int errcode;
        const char* errmsg;
        std::string toast;
    };
    // An empty route means both requests are answered normally and the report's own errcode
    // refuses it. In the last row the service sends no message, so the form's general text follows
    // the prefix.
    const std::vector<Case> cases = {
        {"upload URLs 500", "feedback/gen_upload_urls", BusinessApi::AnswerShape::Http500Html, 0, "", "提交失败: "},
        {"upload URLs errcode", "feedback/gen_upload_urls", BusinessApi::AnswerShape::ErrcodeWithMessage, 0, "",
         "提交失败: 服务繁忙"},
        {"report 500", "feedback/report", BusinessApi::AnswerShape::Http500Html, 0, "", "提交失败: "},
        {"report errcode with message", "", BusinessApi::AnswerShape::Normal, 7, "内容违规", "提交失败: 内容违规"},
        {"report errcode without message", "", BusinessApi::AnswerShape::Normal, 7, "",
         "提交失败: 提交失败，请稍后重试"},
    };
    fs::create_directories(logDir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a file to upload the first two cases would never reach the route they make fail.
        writeFile(logDir() + "/vlgame.log", "log line\n");
        accountApi().install();
        if (*c.route) accountApi().setAnswerShape(c.route, c.shape);
        BusinessApi::FeedbackScript script;
        script.reportErrcode = c.errcode;
        script.reportErrmsg = c.errmsg;
        accountApi().setFeedbackScript(script);
        clearToasts();
        describe("abcdef");
        submitAndWait("提交失败: ");
        bool found = false;
        // The wait accepted any failure toast; this looks for the case's own text, again as a
        // prefix, so rows ending after the colon accept whatever detail follows.
        for (const auto& t : toastTexts()) found = found || t.rfind(c.toast, 0) == 0;
        EXPECT_TRUE(found) << c.toast;
        EXPECT_FALSE(window().isSubmitting());
        EXPECT_TRUE(child<QPushButton>("btn_submit")->isEnabled());
        EXPECT_TRUE(tempLeftovers().empty());
    }
}

// ---------------------------------------------------------------- the form

TEST_F(FeedbackTest, CounterColoursAndTheCutAt200) {
    auto* edit = child<QTextEdit>("text_description");
    auto* counter = child<QLabel>("lbl_char_count");
    struct Case {
        int length;
        const char* colour;
    };
    // Both limits are tried from the inside, and 4 from just outside: 4 is red, 5 and 200 are
    // grey.
    for (const Case& c : std::vector<Case>{{0, "#FF4444"}, {4, "#FF4444"}, {5, "#999999"}, {200, "#999999"}}) {
        edit->setPlainText(QString(c.length, QChar('x')));
        EXPECT_EQ(counter->text(), QStringLiteral("%1/200").arg(c.length));
        EXPECT_TRUE(counter->styleSheet().contains(c.colour)) << c.length;
    }
    edit->clear();
    // Each of these characters takes three bytes in UTF-8, so a limit counted in bytes would cut
    // the text far earlier.
    edit->insertPlainText(QString(250, QChar(0x6587)));  // a paste of 250 characters
    EXPECT_EQ(edit->toPlainText().length(), 200);
    EXPECT_EQ(counter->text(), "200/200");
    // Red although a text of exactly 200 set above is grey: the colour here marks that something
    // was cut off.
    EXPECT_TRUE(counter->styleSheet().contains("#FF4444"));
    // Replacing a QTextEdit's whole text puts the cursor at the start, so the cut has to leave it
    // at the end for typing to go on there.
    EXPECT_EQ(edit->textCursor().position(), 200);
}

TEST_F(FeedbackTest, DescriptionAndContactRules) {
    struct Case {
        const char* name;
        QString description;
        QString contact;
        const char* toast;  // null: accepted
        const char* focus;
    };
    const char* kContactBad = "请输入正确的联系方式（手机号、微信号或QQ号）";
    // Length is judged after trimming: the padded row has eight characters, but only four count,
    // one short of the minimum.
    const std::vector<Case> cases = {
        {"empty description", "   ", "", "请输入问题描述", "text_description"},
        {"four characters padded", "  abcd  ", "", "问题描述不能少于5个字", "text_description"},
        {"contact empty", "abcde", "", nullptr, nullptr},
        {"eleven digits", "abcde", "13800001234", nullptr, nullptr},
        {"five digits", "abcde", "12345", nullptr, nullptr},
        {"wechat id", "abcde", "ab_12cd3", nullptr, nullptr},
        {"five letters", "abcde", "aaaaa", kContactBad, "edit_contact"},
        {"five zeros", "abcde", "00000", kContactBad, "edit_contact"},
        {"hyphen", "abcde", "ab-12cd3", kContactBad, "edit_contact"},
        {"21 letters", "abcde", QString(21, QChar('a')), kContactBad, "edit_contact"},
    };
    // Nothing may be sent for an invalid form; the valid ones are held back
    // by an upload-URL request that never answers... there is none without
    // files, so the report is simply refused to keep the runs apart.
    accountApi().setAnswerShape("feedback/report", BusinessApi::AnswerShape::ErrcodeNoMessage);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearToasts();
        window().show();  // a submission hid it
        describe(c.description, c.contact);
        // The server's count runs on across the cases, so each case compares with its own starting
        // value.
        const size_t before = server().hits("POST", "/api/feedback/report");
        if (c.toast == nullptr) {
            submitAndWait("提交失败: ");
            EXPECT_EQ(server().hits("POST", "/api/feedback/report"), before + 1);
        } else {
            child<QPushButton>("btn_submit")->click();
            pumpFor(50);
            // Comparing the whole list also proves that a single message appears, even when a form
            // could break several rules.
            EXPECT_EQ(toastTexts(), std::vector<std::string>{c.toast});
            EXPECT_EQ(window().focusWidget(), window().findChild<QWidget*>(c.focus));
            EXPECT_EQ(server().hits("POST", "/api/feedback/report"), before);
        }
    }
    // 201 characters cannot be typed (the cut); the rule still holds for
    // text set while the counter's connection is blocked.
    auto* edit = child<QTextEdit>("text_description");
    edit->blockSignals(true);
    edit->setPlainText(QString(201, QChar('y')));
    edit->blockSignals(false);
    clearToasts();
    child<QPushButton>("btn_submit")->click();
    EXPECT_EQ(toastTexts(), std::vector<std::string>{"问题描述不能超过200字"});
}

TEST_F(FeedbackTest, PictureLimitsAndThumbnails) {
    makePicture(file("a.png"), 30, 30);
    // The extension is right and the content is not, so the file must be refused on loading, not
    // by its name.
    writeFile(file("broken.png"), "not a picture at all");
    addPicture(file("broken.png"));
    EXPECT_EQ(toastTexts(), std::vector<std::string>{"无法加载图片文件"});
    EXPECT_TRUE(window().imagePaths().isEmpty());
    for (int i = 0; i < 3; ++i) addPicture(file("a.png"));  // the same file may come more than once
    ASSERT_EQ(window().imagePaths().size(), 3);
    clearToasts();
    // No dialog handler is registered here, so a file dialog opened by mistake would block inside
    // click().
    child<QPushButton>("btn_add_image")->click();  // no file dialog for a fourth
    EXPECT_EQ(toastTexts(), std::vector<std::string>{"最多只能上传3张图片"});

    // Removing the middle one from inside its own click.
    auto thumbnails = [&] {
        std::vector<ImagePreviewWidget*> out;
        // Hidden previews are not counted, and the sort by x is needed because findChildren
        // follows the object tree, not the position on screen.
        for (auto* w : child<QFrame>("frame_images")->findChildren<ImagePreviewWidget*>())
            if (w->isVisible()) out.push_back(w);
        std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
        return out;
    };
    ASSERT_EQ(thumbnails().size(), 3u);
    QTest::mouseClick(thumbnails()[1]->findChild<QPushButton*>("removeButton"), Qt::LeftButton);
    // Lets events left over from the click run before the thumbnails are counted again.
    pumpFor(50);
    const auto left = thumbnails();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]->x(), 10);
    // The third thumbnail moves into the middle place, 110 to the right of the first, and its
    // index drops from 2 to 1.
    EXPECT_EQ(left[1]->x(), 120);
    EXPECT_EQ(left[0]->index(), 0);
    EXPECT_EQ(left[1]->index(), 1);
    EXPECT_EQ(window().imagePaths().size(), 2);
}

TEST_F(FeedbackTest, CategoryValues) {
    struct Case {
        const char* name;
        standin::Reply answer;
        int items;
        int type;
    };
    // A failed request falls back to five built-in categories, while an empty list from the
    // service is taken as it is and gives none. Both report type 0; the service's own entry
    // reports its id, 9.
    const std::vector<Case> cases = {
        {"request fails: defaults", standin::Reply::withStatus(500, "down"), 5, 0},
        {"empty list", standin::Reply::json(R"({"errcode":0,"errmsg":"","data":[]})"), 0, 0},
        {"service list", standin::Reply::json(R"({"errcode":0,"errmsg":"","data":[{"id":9,"fb_type":"卡"}]})"), 1, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The categories are asked for when a window is built, so the old one goes first, the
        // reply is set next, and describe() then builds the new window.
        m_window.reset();
        server().reply("GET", "/api/feedback/query_type", c.answer);
        describe("abcde");
        EXPECT_EQ(child<QComboBox>("combo_category")->count(), c.items);
        clearToasts();
        submitAndWait();
        // A missing report would also read as 0; the thanks toast awaited just before shows that
        // one was accepted.
        EXPECT_EQ(lastJson("/api/feedback/report")["type"].asInt(), c.type);
    }
}

}  // namespace
}  // namespace vltest
