// Links the client opens in the browser, on a real X server (Qt's xcb
// platform starts the desktop's opener; the offscreen one opens nothing).
// The opener is a stand-in found first on the PATH, as xdg-open, that writes
// down its ignored signals and its argument.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "catalogue/open_url.h"
#include "service/ui-service.h"
#include "support/temp_data_dir.h"

using namespace std::chrono_literals;

namespace {

// The client ignores SIGPIPE for itself (its main does, as here), and Qt's
// QProcess::startDetached ignores it again in the child it forks in between;
// the opener, and the browser after it, find it at its default action. The
// client itself goes on ignoring it.
TEST(BrowserOnX, TheOpenerOfALinkFindsSigpipeAtItsDefault) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    vltest::TempDir dir;
    // One file per opened link, named by the link's last path part.
    vltest::writeFile(dir.file("xdg-open"),
                      "#!/bin/sh\n"
                      "# The shell leaves its dispositions to grep as it found them.\n"
                      "out='" + dir.path() + "'/$(basename \"$1\")\n"
                      "{ grep SigIgn /proc/self/status; echo \"$1\"; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
    ASSERT_EQ(::chmod(dir.file("xdg-open").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    vltest::ScopedEnv onPath("PATH", dir.path() + ":" + (path ? path : "/usr/bin:/bin"));

    // The two ways the client opens a link: a catalogue link, and the pages
    // the UI service opens (the pay page).
    EXPECT_TRUE(catalogue::openWebUrl("https://example.com/catalogue-link"));
    UIService::openUrl(QUrl("https://example.com/pay-page?uid=5"));
    for (const char* name : {"catalogue-link", "pay-page?uid=5"}) {
        SCOPED_TRACE(name);
        const std::string marker = dir.file(name);
        for (int i = 0; i < 3000 && !vltest::fileExists(marker); ++i) std::this_thread::sleep_for(10ms);
        const std::string text = vltest::readFile(marker);
        ASSERT_EQ(text.rfind("SigIgn:", 0), 0u) << text;
        const unsigned long long ignored = std::stoull(text.substr(7), nullptr, 16);
        EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1u, 0u) << text;
        EXPECT_NE(text.find("\nhttps://example.com/" + std::string(name) + "\n"), std::string::npos) << text;
    }
    struct sigaction after {};
    ::sigaction(SIGPIPE, &before, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN) << "opening a link changed the client's own disposition";
}

}  // namespace
