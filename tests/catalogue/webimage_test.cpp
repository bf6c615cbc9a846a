// Web pictures: cache names, cache hits, shared downloads, the prefetch slot,
// the fit-and-crop maths read back from the icon, failed pictures and widgets
// destroyed while their picture is on its way.
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QWidget>

#include <memory>

#include "catalogue/image_decode.h"
#include "catalogue/webimagewidget.h"
#include "catalogue_fixture.h"
#include "common/instance_context.h"
#include "common/utils.h"
#include "support/log_capture.h"

namespace vltest {
namespace {

// Exercises WebImageWidget from URL to drawn icon: the cache file is looked up first, a missing or
// unreadable one leads to a download, and the picture is then decoded, fitted and shown. Tests
// prepare the cache directory or the local image server, start the widget with setUrl, preloadUrl
// or showPixmap, and pump events until it reports its state. Results are read from the icon's
// pixels, the server's request records and captured log lines. The server and the cache are shared
// within a test, so files and delays must be set before the widget is started.
std::string md5(const std::string& s) {
    return QCryptographicHash::hash(QByteArray::fromStdString(s), QCryptographicHash::Md5).toHex().toStdString();
}

// Asks the program's own function for the path, so a file written here lies where the widget will
// look for it.
QString cachePath(const std::string& url) { return QString::fromStdString(utils::getImageCachePath(url)); }

// Returns void because ASSERT_TRUE needs it; a failed open leaves this helper but not the calling
// test. The file is closed as `f` goes out of scope, so the bytes are on disk before a widget is
// started.
void writeBytes(const QString& path, const std::string& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// Holds a host that owns the widgets made for a test. One left over after a failed assertion is
// destroyed with the host, and one deleted by the test itself drops out of the host's children.
class WebImageTest : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        m_host = std::make_unique<QWidget>();
        m_host->resize(800, 800);
    }
    void TearDown() override {
        m_host.reset();
        CatalogueTest::TearDown();
    }
    // The default 200 x 100 size sets the 2:1 shape that the crop figures in the tests rest on.
    WebImageWidget* make(int w = 200, int h = 100) {
        auto* widget = new WebImageWidget(m_host.get());
        widget->setFixedSize(w, h);
        return widget;
    }
    // The icon as drawn at the widget's size.
    static QImage shown(WebImageWidget* w) { return w->icon().pixmap(w->iconSize()).toImage(); }
    std::unique_ptr<QWidget> m_host;
};

TEST_F(WebImageTest, CacheFileNamesFollowTheUrl) {
    struct Case {
        const char* name;
        std::string url;
        std::string extension;
    };
    const std::vector<Case> cases = {
        {"query after the extension", "https://img.example/a/pic.png?x=1", ".png"},
        {"no dot in the last segment", "https://img.example/a/picture", ""},
        {"dot only in an earlier segment", "https://img.example/v1.2/picture?y=a.b", ""},
        {"jpeg", "https://img.example/cover.jpg", ".jpg"},
    };
    for (const Case& c : cases) {
        const QFileInfo file(cachePath(c.url));
        // The hash covers the whole URL with its query, so two queries on one path get different
        // files. The extension comes from the last path segment alone: dots in the query or in a
        // directory such as v1.2 do not count.
        EXPECT_EQ(file.fileName().toStdString(), md5(c.url) + c.extension) << c.name;
        EXPECT_TRUE(file.absolutePath().endsWith("/cache")) << c.name;
        EXPECT_EQ(cachePath(c.url), cachePath(c.url)) << c.name;
    }
}

TEST_F(WebImageTest, CachedUrlIsShownWithoutTheNetwork) {
    const std::string url = images().gameUrl(7);
    // Written before setUrl, in a colour that can be told apart when the icon is read back:
    // matching pixels and zero requests together show that the picture came from this file.
    writeBytes(cachePath(url), standin::solidPng(200, 100, 0x123456));
    LogCapture log;
    WebImageWidget* w = make();
    w->setUrl(QString::fromStdString(url), true, false, 15);
    ASSERT_TRUE(pumpUntil([&] { return w->isLoaded(); }, kWaitMs));
    EXPECT_EQ(imageServer().hits("GET", "/img/game/7.png"), 0u);
    EXPECT_TRUE(log.contains("isSaved: true"));
    EXPECT_TRUE(near(rgbAt(shown(w), 100, 50), 0x123456));
}

TEST_F(WebImageTest, OneUrlInTwoWidgetsIsFetchedOnceAndNotAgainAfterLoading) {
    // The delay keeps the first transfer open while the second widget asks for the same URL, so
    // the two have to share it. With an instant answer the second could simply find the finished
    // cache file.
    images().setSlowMs(300);
    const QString url = QString::fromStdString(images().url("/img/slow/3.png"));
    WebImageWidget* a = make();
    WebImageWidget* b = make();
    a->setUrl(url, true, true, 15);
    b->setUrl(url, true, true, 15);
    ASSERT_TRUE(pumpUntil([&] { return a->isLoaded() && b->isLoaded(); }, kWaitMs));
    EXPECT_EQ(imageServer().hits("GET", "/img/slow/3.png"), 1u);
    EXPECT_TRUE(near(rgbAt(shown(a), 100, 50), standin::ImageServer::colourFor(3)));

    // The same URL again once shown: nothing at all happens.
    LogCapture log;
    // The options differ from those of the first call, so a repeat that was acted on would show in
    // zoom() as well as in the log.
    a->setUrl(url, false, false, 0);
    pumpFor(50);
    EXPECT_FALSE(log.contains("WebImageWidget::setUrl"));
    EXPECT_TRUE(a->zoom());
    EXPECT_EQ(imageServer().hits("GET", "/img/slow/3.png"), 1u);
}

TEST_F(WebImageTest, PrefetchedPictureIsShownAtOnceWithTheEarlierOptions) {
    const std::string url = images().gameUrl(4);
    WebImageWidget* w = make();
    w->preloadUrl(QString::fromStdString(url));
    ASSERT_TRUE(pumpUntil([&] { return w->hasPreloadedPicture(); }, 30000));
    EXPECT_EQ(imageServer().hits("GET", "/img/game/4.png"), 1u);
    // Forgets the prefetch's own request, so the count of 0 below speaks for setUrl alone.
    imageServer().clearRecords();
    w->setUrl(QString::fromStdString(url), true, false, 3);
    EXPECT_TRUE(w->isLoaded());  // at once, not after a decode
    EXPECT_TRUE(near(rgbAt(shown(w), 100, 50), standin::ImageServer::colourFor(4)));
    EXPECT_EQ(imageServer().hits("GET", "/img/game/4.png"), 0u);
    // The call above passed zoom on, rounding off and radius 3. All three values read here are the
    // opposite or different, which shows that the prefetched picture keeps the options it was
    // prepared with.
    EXPECT_FALSE(w->zoom());
    EXPECT_TRUE(w->rounded());
    EXPECT_EQ(w->radius(), 15);
}

// The two-colour picture: red above its middle row, blue below.
TEST_F(WebImageTest, DisplayMathsFillAndCropTheWidget) {
    // At 400 x 400 the picture is scaled by 0.5 to 200 x 200 to fill the widget's width, then 50
    // px are cut from top and bottom. The colour change at source row 200 moves to 100 and ends at
    // widget row 50.
    const QPixmap square = QPixmap::fromImage(QImage::fromData(QByteArray::fromStdString(
        standin::ImageServer::twoColourPng(400, 400))));
    // This one already has the widget's 2:1 shape, so it is kept at 800 x 400 and the icon shrinks
    // it when drawn.
    const QPixmap wide = QPixmap::fromImage(QImage::fromData(QByteArray::fromStdString(
        standin::ImageServer::twoColourPng(800, 400))));
    ASSERT_FALSE(square.isNull());
    struct Case {
        const char* name;
        QPixmap picture;
        bool zoom;
        QSize kept;  // the processed picture the widget keeps
        // A 200 x 100 widget showing the (0, 50) piece of a 200 x 200 scale:
        // red only in its top half.
        bool redTopBlueBottom;
    };
    const std::vector<Case> cases = {
        {"zoom on a taller picture", square, true, QSize(200, 100), true},
        {"zoom off a taller picture", square, false, QSize(200, 100), true},
        {"equal ratios stay unscaled", wide, false, QSize(800, 400), true},
    };
    for (const Case& c : cases) {
        WebImageWidget* w = make();
        // showPixmap leaves the processed picture in its argument, which is how the kept size can
        // be read below; a copy leaves the case's own picture as it was.
        QPixmap p = c.picture;
        w->showPixmap(p, c.zoom, false, 15);
        EXPECT_EQ(p.size(), c.kept) << c.name;
        const QImage img = shown(w);
        ASSERT_EQ(img.size(), QSize(200, 100)) << c.name;
        EXPECT_TRUE(near(rgbAt(img, 100, 10), 0xFF0000)) << c.name;
        EXPECT_TRUE(near(rgbAt(img, 100, 90), 0x0000FF)) << c.name;
        // The crop boundary lies at the widget's middle row.
        EXPECT_TRUE(near(rgbAt(img, 100, 45), 0xFF0000)) << c.name;
        // Rows 45 and 55 lie close on both sides of the expected boundary at 50, so a crop shifted
        // by more than a few pixels fails, while smoothing right at the boundary does not.
        EXPECT_TRUE(near(rgbAt(img, 100, 55), 0x0000FF)) << c.name;
        delete w;
    }
}

// A cached JPEG is cut while it is decoded; the result must match the
// display maths: the (0, 50) piece of the 200 x 200 scale for zoom and crop.
TEST_F(WebImageTest, CachedJpegIsFittedWhileDecoding) {
    QImage two(800, 800, QImage::Format_RGB32);
    two.fill(QColor(0xFF0000));
    // The boundary at row 400 lands on row 100 of the 200 x 200 scale and on row 50 after the cut.
    for (int y = 400; y < 800; ++y)
        for (int x = 0; x < 800; ++x) two.setPixel(x, y, 0x0000FF);
    for (bool zoom : {true, false}) {
        // The flag goes into the name as 1 or 0, so the second pass has a cache file of its own
        // and cannot profit from the first.
        const std::string url = "https://img.example/two/" + std::to_string(zoom) + ".jpg";
        ASSERT_TRUE(two.save(cachePath(url), "JPEG", 95));
        WebImageWidget* w = make();
        w->setUrl(QString::fromStdString(url), zoom, false, 0);
        ASSERT_TRUE(pumpUntil([&] { return w->isLoaded(); }, kWaitMs));
        const QImage img = shown(w);
        // JPEG is lossy, hence the wide tolerance and probes ten rows from the boundary. That is
        // 40 rows in the source, well away from the colours that blend at the edge.
        EXPECT_TRUE(near(rgbAt(img, 100, 40), 0xFF0000, 40)) << zoom;
        EXPECT_TRUE(near(rgbAt(img, 100, 60), 0x0000FF, 40)) << zoom;
        delete w;
    }
}

TEST_F(WebImageTest, RoundedCornersAreTransparentOnlyWithARadius) {
    const QPixmap red = QPixmap::fromImage(QImage::fromData(QByteArray::fromStdString(standin::solidPng(200, 100, 0xFF0000))));
    struct Case {
        const char* name;
        int radius;
        bool cornerOpaque;
    };
    for (const Case& c : std::vector<Case>{{"radius 0: square", 0, true}, {"radius 15: rounded", 15, false}}) {
        WebImageWidget* w = make();
        QPixmap p = red;
        // Rounding is asked for in both cases, so the radius alone decides whether the corner is
        // cut.
        w->showPixmap(p, true, true, c.radius);
        const QImage img = shown(w);
        const int alpha = qAlpha(img.pixel(0, 0));
        if (c.cornerOpaque) {
            EXPECT_EQ(alpha, 255) << c.name;
        } else {
            // Not exactly 0, because a smoothed corner may leave a trace of colour in the
            // outermost pixel.
            EXPECT_LT(alpha, 16) << c.name;
        }
        // Without this an icon that came out wholly transparent would pass as rounded.
        EXPECT_EQ(qAlpha(img.pixel(100, 50)), 255) << c.name;
        delete w;
    }
}

// Runs several kinds of bad answer through one path. The widget first shows a green picture, which
// must survive the failure; the URL must be left unloaded, with one log line and no cache file.
TEST_F(WebImageTest, UnobtainablePicturesKeepTheOldIconWithOneLogLine) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"404", "/img/fault/404.png"},           {"HTML with 200", "/img/fault/html.png"},
        {"truncated", "/img/fault/truncated.png"}, {"empty", "/img/fault/empty.png"},
        {"30000 x 30000 header", "/img/fault/huge.png"},
    };
    for (const auto& c : cases) {
        // Named copies: a lambda may not capture structured bindings (C++17).
        const char* const name = c.first;
        const std::string path = c.second;
        WebImageWidget* w = make();
        QPixmap old = QPixmap::fromImage(QImage::fromData(QByteArray::fromStdString(standin::solidPng(50, 50, 0x00FF00))));
        w->showPixmap(old, true, false, 0);
        const std::string url = images().url(path);
        // Made anew for each case and before setUrl, so that it counts the lines of this download
        // and no earlier one.
        LogCapture log;
        w->setUrl(QString::fromStdString(url), true, false, 0);
        ASSERT_TRUE(pumpUntil([&] { return imageServer().hits("GET", path) >= 1u; }, kWaitMs)) << name;
        // Either message will do, as the kind of fault decides whether the download or the
        // decoding reports it. Waiting for at least one and then counting again after a pause also
        // catches a second, late line.
        ASSERT_TRUE(pumpUntil([&] {
            return log.count("Download failed or empty data for url: " + url) +
                       log.count("Failed to load image from data for url: " + url) >=
                   1;
        }, kWaitMs)) << name;
        pumpFor(50);
        EXPECT_EQ(log.count("Download failed or empty data for url: " + url) +
                      log.count("Failed to load image from data for url: " + url),
                  1u)
            << name;
        EXPECT_FALSE(w->isLoaded()) << name;
        EXPECT_TRUE(near(rgbAt(shown(w), 100, 50), 0x00FF00)) << name;
        // Nothing that is not a picture stays in the cache.
        EXPECT_FALSE(QFile::exists(cachePath(url))) << name;
        delete w;
    }
}

TEST_F(WebImageTest, HugeHeaderIsRefusedBeforeDecoding) {
    // The data holds a header without pixels, so a reader that went on to decode would fail for
    // another reason. TooLarge shows that the size was judged from the header.
    const catalogue::ImageReadResult r =
        catalogue::readImageGuarded(QByteArray::fromStdString(standin::pngHeaderOnly(30000, 30000)));
    EXPECT_EQ(r.failure, catalogue::ImageReadFailure::TooLarge);
    // 8193 x 10 is a small area, so the limit applies to a single side. Together with the 8192 x 2
    // picture accepted below, it places the largest allowed side at exactly 8192.
    EXPECT_EQ(catalogue::readImageGuarded(QByteArray::fromStdString(standin::pngHeaderOnly(8193, 10))).failure,
              catalogue::ImageReadFailure::TooLarge);
    EXPECT_TRUE(catalogue::readImageGuarded(QByteArray::fromStdString(standin::solidPng(8192, 2, 0x112233))).ok());
}

TEST_F(WebImageTest, CorruptCacheFileIsDeletedAndFetchedOnce) {
    const std::string url = images().gameUrl(5);
    // The file exists under the right name but cannot be decoded, so the widget must drop it and
    // fall back to the network, once.
    writeBytes(cachePath(url), "this is not a picture");
    WebImageWidget* w = make();
    w->setUrl(QString::fromStdString(url), true, false, 0);
    ASSERT_TRUE(pumpUntil([&] { return w->isLoaded(); }, kWaitMs));
    EXPECT_EQ(imageServer().hits("GET", "/img/game/5.png"), 1u);
    EXPECT_TRUE(near(rgbAt(shown(w), 100, 50), standin::ImageServer::colourFor(5)));
    // The fresh download replaced the bad file.
    EXPECT_TRUE(catalogue::readImageFileGuarded(cachePath(url)).ok());
}

TEST_F(WebImageTest, CacheNameTooLongFailsWithOneLogLine) {
    // The cache name would be 32 hash digits, a dot and 300 letters, 333 characters in all, more
    // than the 255 bytes that common Linux file systems allow for a name.
    const std::string url = images().url("/img/game/1." + std::string(300, 'x'));
    LogCapture log;
    WebImageWidget* w = make();
    w->setUrl(QString::fromStdString(url), true, true, 15);
    pumpFor(100);
    EXPECT_EQ(log.count("cache file name too long"), 1u);
    // The name is refused before the transfer starts; the pause above gives a request time to
    // reach the server if one had been sent.
    EXPECT_EQ(imageServer().requests().size(), 0u);
}

// Passes by not crashing: a finished download or decode must not touch a widget that has been
// deleted.
TEST_F(WebImageTest, DestroyedWhileItsPictureIsOnItsWay) {
    // Mid-download: the transfer answers after the widget is gone.
    images().setSlowMs(200);
    WebImageWidget* downloading = make();
    downloading->setUrl(QString::fromStdString(images().url("/img/slow/8.png")), true, true, 15);
    // Long enough to get the request going, but far short of the 200 ms answer, so the widget is
    // deleted while the transfer is open.
    pumpFor(20);
    delete downloading;
    ASSERT_TRUE(pumpUntil([&] { return imageServer().hits("GET", "/img/slow/8.png") == 1u; }, kWaitMs));
    // Runs past the delayed answer, so that its completion is handled while the widget no longer
    // exists.
    pumpFor(300);

    // Mid-decode: a big cached picture, the widget destroyed right away.
    const std::string url = images().gameUrl(9);
    // Large enough to keep the decoder busy for a while, yet below the 8192 limit per side, so it
    // is decoded and not refused.
    writeBytes(cachePath(url), standin::solidPng(4000, 4000, 0x445566));
    for (int i = 0; i < 5; ++i) {
        WebImageWidget* decoding = make();
        decoding->setUrl(QString::fromStdString(url), true, true, 15);
        // Confirms that there is a decode to interrupt; a picture already shown is accepted too.
        // The delete follows without pumping events.
        EXPECT_TRUE(decoding->decodeRunning() || decoding->isLoaded());
        delete decoding;
    }
    // Lets completions still queued from the five decodes be delivered after their widgets are
    // gone.
    pumpFor(100);
}

}  // namespace
}  // namespace vltest
