// The remote cursor's converters and how the input object applies a cursor:
// the standard-id table, raw RGBA and PNG images (real ones, made here with
// QImage), the duplicate test, and cursor answers a hostile host could send
// (huge sizes, short data, oversized or broken PNGs, unknown types), which
// must end in the error line and the arrow without a large allocation.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include <string>
#include <vector>

#include "common/cursor_helper.h"
#include "fake_input_window.h"
#include "form/gamedisplay_keyboard_mouse_input.h"
#include "signal/tcpbiz.h"
#include "support/log_capture.h"

namespace {

namespace ch = cursor_helper;

// Encodes a one-colour image through Qt's own PNG writer into memory, so the tests feed the
// decoder real files. Two calls with the same arguments give the same pixels. If saving fails, the
// expectation is recorded and the bytes written so far are still returned.
std::string png(int w, int h, QColor color = Qt::red) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return bytes.toStdString();
}

// The override cursor belongs to the application, and the last remote cursor and the display count
// are held outside this fixture too. All three would carry over from one test to the next, so
// SetUp resets them before each test. The tests then drive the input object and read the outcome
// back through shown() and the log.
class CursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ch::restoreAllOverrideCursors();
        ch::resetLastCloudCursor();
        ch::resetDisplayCount();
    }
    void TearDown() override { ch::restoreAllOverrideCursors(); }

    // Null while no override is set, so tests assert that before reading through it. Call it again
    // after each cursor change instead of keeping the pointer, because the override it points to
    // may have been replaced.
    const QCursor* shown() const { return QGuiApplication::overrideCursor(); }

    TcpBiz biz;
    inputtest::FakeInputWindow window;
    // Declared last because it takes pointers to the two members above: it is built after them and
    // destroyed before them.
    GameDisplayKeyboardMouseInput input{&window, &biz};
};

TEST_F(CursorTest, StandardIdsMapOntoQtShapes) {
    struct Row {
        int32_t id;
        int shape;
    };
    // Each row pairs a remote id with the number of a Qt::CursorShape: 32649 gives 13, the
    // pointing hand, and 32513 gives 4, the I-beam. Two ids may share a shape, as 32514 and 32650
    // both give 3. Id 32660 is the unknown one and falls back to 0, the arrow.
    const std::vector<Row> table = {
        {32512, 0}, {32513, 4}, {32514, 3},  {32515, 2},  {32516, 1},  {32640, 9},  {32641, 0},
        {32642, 8}, {32643, 7}, {32644, 6},  {32645, 5},  {32646, 9},  {32648, 14}, {32649, 13},
        {32650, 3}, {32651, 15}, {32671, 0}, {32672, 0},  {32660, 0},
    };
    for (const Row& row : table) {
        // A new capture for each row, so a line logged for an earlier id cannot satisfy this one.
        vltest::LogCapture log;
        EXPECT_TRUE(input.setCloudCursor(0, 0, "", 0, 0, row.id, ""));
        ASSERT_NE(shown(), nullptr) << row.id;
        EXPECT_EQ(static_cast<int>(shown()->shape()), row.shape) << row.id;
        EXPECT_TRUE(log.contains("cursor is sys int res " + std::to_string(row.id) + " mapped to Qt cursor shape " +
                                 std::to_string(row.shape)))
            << row.id;
        // Checks both directions at once: the warning must appear for 32660 and must be absent for
        // the other ids.
        EXPECT_EQ(log.contains("Unknown system cursor resource ID: "), row.id == 32660) << row.id;
    }
}

TEST_F(CursorTest, RawRgbaKeepsStraightAlphaPerPixel) {
    // Two RGBA pixels. The length is given because the data holds zero bytes; built from the bare
    // literal, the string would end after the first 0xFF.
    const std::string bytes("\xFF\x00\x00\x80\x00\xFF\x00\xFF", 8);
    const QPixmap pm = ch::CreatePixmapFromBitMapData(bytes, 2, 1);
    ASSERT_FALSE(pm.isNull());
    // A pixmap may store its colours multiplied by alpha. Format_ARGB32 holds straight alpha, so
    // the half-transparent red must read back as 0xFF and not as 0x80.
    const QImage image = pm.toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(image.pixel(0, 0), qRgba(0xFF, 0, 0, 0x80));
    EXPECT_EQ(image.pixel(1, 0), qRgba(0, 0xFF, 0, 0xFF));

    input.setCloudCursor(2, 1, bytes, 1, 0, 0, "0");
    ASSERT_NE(shown(), nullptr);
    EXPECT_EQ(shown()->pixmap().size(), QSize(2, 1));
    EXPECT_EQ(shown()->hotSpot(), QPoint(1, 0));
}

TEST_F(CursorTest, PngIsScaledOnlyWhenBothSizesAreGiven) {
    // The source is 64 x 64 throughout. A target of 32 x 32 scales it, while 0 x 32 leaves it
    // alone because one side is missing.
    const std::string image = png(64, 64);
    EXPECT_EQ(ch::CreatePixmapFromPngData(image, 32, 32).size(), QSize(32, 32));
    EXPECT_EQ(ch::CreatePixmapFromPngData(image, 0, 32).size(), QSize(64, 64));
    EXPECT_EQ(ch::CreatePixmapFromPngData(image, 64, 64).size(), QSize(64, 64));
    // The scale target is capped: a request for 5000 x 5000 gives 512.
    EXPECT_EQ(ch::CreatePixmapFromPngData(image, 5000, 5000).size(), QSize(512, 512));
}

// Answers that must give the error line and the arrow, never an image.
TEST_F(CursorTest, BadOrHostileImagesEndInTheArrow) {
    // The picture is only 8 x 8, so its pixel size cannot be the cause of the refusal; the byte
    // count must be.
    std::string bigPng = png(8, 8);
    bigPng.resize(2 * 1024 * 1024, '\0');  // trailing bytes: 2 MiB in all
    // Half a file keeps the PNG signature but loses the end of its data, so it fails in decoding
    // and not at the first bytes.
    std::string broken = png(16, 16);
    broken.resize(broken.size() / 2);
    struct Row {
        const char* name;
        int32_t width;
        int32_t height;
        std::string bytes;
        std::string type;
        std::string line;
    };
    // Each row is built to trip one check. 32 x 32 x 4 needs 4096 bytes and gets 4095; 600 x 600
    // comes with all 1,440,000 bytes, so only the size limit can refuse it. The broken PNG's line
    // is matched without its number, since the encoded length depends on the PNG writer.
    const std::vector<Row> rows = {
        {"32x32 one byte short", 32, 32, std::string(4095, '\x7f'), "0",
         "Bitmap data size insufficient: expected 4096 bytes, got 4095 bytes"},
        // 70000 * 70000 * 4 wraps a 32-bit size to a small number.
        {"70000x70000", 70000, 70000, std::string(64, '\x7f'), "0", "Cursor image too large: 70000x70000"},
        {"600x600 with all its bytes", 600, 600, std::string(600 * 600 * 4, '\x7f'), "0",
         "Cursor image too large: 600x600"},
        {"negative size", -4, 4, std::string(64, '\x7f'), "0", "Invalid parameters for CreatePixmapFromBitMapData"},
        {"2 MiB PNG", 0, 0, bigPng, "1", "PNG data too large: 2097152 bytes"},
        {"PNG header of 600x600", 0, 0, png(600, 600), "1", "Cursor image too large: 600x600"},
        {"broken PNG", 0, 0, broken, "1", "Failed to load PNG data, size: "},
        {"not a PNG", 0, 0, std::string(100, 'x'), "1", "Failed to load PNG data, size: 100"},
    };
    for (const Row& row : rows) {
        // A distinct cursor first, so the arrow shows as a change.
        input.setCloudCursor(0, 0, "", 0, 0, 32649, "");
        vltest::LogCapture log;
        input.setCloudCursor(row.width, row.height, row.bytes, 0, 0, 0, row.type);
        EXPECT_TRUE(log.contains(row.line)) << row.name;
        ASSERT_NE(shown(), nullptr) << row.name;
        EXPECT_EQ(shown()->shape(), Qt::ArrowCursor) << row.name;
        // No pixmap means that nothing of the refused image was kept behind the arrow shape.
        EXPECT_TRUE(shown()->pixmap().isNull()) << row.name;
    }
}

TEST_F(CursorTest, UnknownTypeShowsTheArrowAndEmptyPngKeepsThePointer) {
    input.setCloudCursor(0, 0, "", 0, 0, 32649, "");
    // 4 x 4 x 4 is exactly the 64 bytes given, so the data would be fine as raw pixels and only
    // the type "7" leads to the arrow.
    input.setCloudCursor(4, 4, std::string(64, '\x7f'), 0, 0, 0, "7");
    ASSERT_NE(shown(), nullptr);
    EXPECT_EQ(shown()->shape(), Qt::ArrowCursor);

    // The hand goes back first, so that a cursor left alone can be told from a fall back to the
    // arrow.
    input.setCloudCursor(0, 0, "", 0, 0, 32649, "");
    vltest::LogCapture log;
    input.setCloudCursor(32, 32, "", 0, 0, 0, "1");
    EXPECT_TRUE(log.contains("Empty PNG data provided for cursor creation"));
    EXPECT_EQ(shown()->shape(), Qt::PointingHandCursor);
}

TEST_F(CursorTest, SamePngTwiceIsSkippedAndAHotspotChangeReplaces) {
    const std::string image = png(32, 32, Qt::blue);
    input.setCloudCursor(32, 32, image, 4, 4, 0, "1");
    ASSERT_NE(shown(), nullptr);
    EXPECT_EQ(shown()->hotSpot(), QPoint(4, 4));
    {
        vltest::LogCapture log;
        input.setCloudCursor(32, 32, image, 4, 4, 0, "1");
        EXPECT_TRUE(log.contains("[CursorDebug] setCloudCursor skip duplicate image cursor"));
        // The line for applying a cursor must be missing as well: a duplicate is not set a second
        // time.
        EXPECT_FALSE(log.contains("[CursorDebug] setCursorSafely source=setCloudCursor:image"));
    }
    vltest::LogCapture log;
    // The same bytes with the hotspot moved from (4, 4) to (10, 2) count as a new cursor, so the
    // duplicate test must look beyond the pixels.
    input.setCloudCursor(32, 32, image, 10, 2, 0, "1");
    EXPECT_FALSE(log.contains("skip duplicate"));
    EXPECT_EQ(shown()->hotSpot(), QPoint(10, 2));
}

TEST_F(CursorTest, CursorsEqualComparesShapeHotspotThenPixels) {
    const QPixmap red = ch::CreatePixmapFromPngData(png(8, 8, Qt::red), 0, 0);
    // Decoded separately from the first red one, so equality has to come from comparing pixels and
    // not from shared pixmap data.
    const QPixmap red2 = ch::CreatePixmapFromPngData(png(8, 8, Qt::red), 0, 0);
    const QPixmap green = ch::CreatePixmapFromPngData(png(8, 8, Qt::green), 0, 0);
    const QPixmap big = ch::CreatePixmapFromPngData(png(16, 16, Qt::red), 0, 0);
    struct Row {
        const char* name;
        QCursor a;
        QCursor b;
        bool equal;
    };
    const std::vector<Row> rows = {
        {"same shape", QCursor(Qt::ArrowCursor), QCursor(Qt::ArrowCursor), true},
        {"other shape", QCursor(Qt::ArrowCursor), QCursor(Qt::IBeamCursor), false},
        {"same pixels", QCursor(red, 1, 1), QCursor(red2, 1, 1), true},
        {"other hotspot", QCursor(red, 1, 1), QCursor(red2, 2, 1), false},
        {"other pixels", QCursor(red, 1, 1), QCursor(green, 1, 1), false},
        {"other size", QCursor(red, 1, 1), QCursor(big, 1, 1), false},
        {"one without pixmap", QCursor(red, 1, 1), QCursor(Qt::BitmapCursor), false},
    };
    for (const Row& row : rows) EXPECT_EQ(ch::cursorsEqual(row.a, row.b), row.equal) << row.name;
}

TEST_F(CursorTest, DisplayCountHidesWithTheBlankOverride) {
    EXPECT_TRUE(input.isSystemCursorVisible());
    input.hideMouseWithWindowsAPI();
    EXPECT_EQ(ch::displayCount(), -1);
    EXPECT_EQ(shown()->shape(), Qt::BlankCursor);
    EXPECT_FALSE(input.isSystemCursorVisible());
    input.hideMouseWithWindowsAPI();
    EXPECT_EQ(ch::displayCount(), -2) << "each hide lowers once more, as ShowCursor does";
    // One show takes the count from -2 straight to 0, not to -1, so shows need not match the
    // number of hides.
    input.showMouseWithWindowsAPI();
    EXPECT_EQ(ch::displayCount(), 0);
    // The last remote cursor was the default arrow: restored.
    ASSERT_NE(shown(), nullptr);
    EXPECT_EQ(shown()->shape(), Qt::ArrowCursor);
    EXPECT_TRUE(input.isSystemCursorVisible());
}

}  // namespace
