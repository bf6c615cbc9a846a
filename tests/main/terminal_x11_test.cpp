// The road the README gives a new user, from outside: the stand-in service
// as scripts/run starts it (its data folder kept between runs, a new port
// and test authority each time) and the real vlgame on the X server, twice.
// The second start finds the user still signed in, and until the first
// click its terminal holds warnings at most: nothing at error level, no
// line written beside the log, and (as the README says) no INFO line.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/instance_context.h"
#include "network/HttpClient.h"
#include "service/data-service.h"
#include "support/standin_child.h"
#include "support/subprocess.h"
#include "support/temp_data_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kDemoUid = 10001;

// Points both profiles the client may pick at the running service, keeping
// every other setting, as scripts/run does at each start.
void pointProfilesAt(const std::string& appData, const vltest::StandinChild& service) {
    for (const std::string& profile : {std::string("guest"), std::to_string(kDemoUid)}) {
        const std::string path = appData + "/vlgame/profiles/" + profile + "/config.json";
        Json::Value config(Json::objectValue);
        Json::Reader().parse(vltest::readFile(path), config);
        if (!config.isObject()) config = Json::Value(Json::objectValue);
        config["api_base_url"] = service.setting("api_base_url");
        config["dev_api_base_url"] = service.setting("api_base_url");
        config["ca_bundle_path"] = service.setting("ca_bundle_path");
        vltest::writeFile(path, Json::StyledWriter().write(config));
    }
}

// The demo user signs in at the service with the password; its token.
std::string signIn(const vltest::StandinChild& service) {
    HttpTransferOptions options;
    options.caBundlePath = service.setting("ca_bundle_path");
    options.ladder.attempts = 1;
    CWinHttp http(options);
    std::string body;
    const std::string url = service.setting("api_base_url") + "auth/login_password";
    http.request(body, url.c_str(), 0, R"({"mobile_phone":"13800000000","password":"demo-password"})", nullptr);
    Json::Value root;
    Json::Reader().parse(body, root);
    return root.isObject() ? root["token"].asString() : std::string();
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The lines of `text` a predicate picks, one per line, for failure messages.
std::string linesWhere(const std::string& text, const std::function<bool(const std::string&)>& pick) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (pick(line)) out += line + "\n";
    }
    return out;
}

// A line of the log's own format, with its severity letter first.
const std::regex kLogLine("^[IWEF][0-9]{8} [0-9:.]+ +[0-9]+ [^ ]+:[0-9]+\\] .*");

bool isLogLine(const std::string& line, char severity) {
    return !line.empty() && line[0] == severity && std::regex_match(line, kLogLine);
}

class TerminalX11Test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::chmod(m_runtime.path().c_str(), 0700), 0); }

    vltest::ProcessOptions clientOptions() const {
        vltest::ProcessOptions options;
        options.env["APPDATA"] = m_appData.path();
        options.env["XDG_RUNTIME_DIR"] = m_runtime.path();
        options.env["QT_QPA_PLATFORM"] = "xcb";
        options.env["SDL_AUDIODRIVER"] = "dummy";
        options.env["SDL_VIDEODRIVER"] = "x11";
        return options;
    }

    std::string demoLog() const {
        return m_appData.path() + "/vlgame/profiles/" + std::to_string(kDemoUid) + "/log/vlgame.log";
    }

    // Starts the service as scripts/run does: its data folder, a media port.
    bool startService(vltest::StandinChild& service) {
        vltest::StandinChild::Options options;
        options.extraArgs = {"--data-dir=" + m_standinData.path() + "/standin", "--media-host=none"};
        if (!service.start(options)) return false;
        pointProfilesAt(m_appData.path(), service);
        return true;
    }

    // Starts the client, waits until its start-up has settled (the stored
    // sign-in checked, the home list and the update check answered and
    // handled, the service quiet), ends it with SIGTERM and returns what it
    // wrote.
    vltest::ProcessResult runClientUntilSettled(vltest::StandinChild& service, const std::string& why) {
        const size_t since = service.eventCount();
        const std::string logBefore = vltest::readFile(demoLog());
        vltest::ChildProcess client(vltest::binDir() + "/vlgame", clientOptions());
        auto logHas = [&](const std::string& line) {
            return vltest::readFile(demoLog()).find(line, logBefore.size()) != std::string::npos;
        };
        for (const char* path : {"/api/user_info/is_vip/", "/api/home/list/", "/api/configs/query_pc_last_version/"}) {
            EXPECT_TRUE(service.waitEventSince(
                since, [&](const std::string& e) { return e.rfind(std::string("http GET ") + path, 0) == 0; }, 30s))
                << why << ": no request " << path << "\n" << client.stderrSoFar();
        }
        EXPECT_TRUE(waitFor([&] { return logHas("query update success"); })) << why << "\n" << client.stderrSoFar();
        EXPECT_TRUE(waitFor([&] { return logHas("auto login token verify: "); })) << why;
        // And the requests those answers lead to: no new one for a second.
        size_t seen = service.eventCount();
        auto quietSince = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitFor([&] {
            if (service.eventCount() != seen) {
                seen = service.eventCount();
                quietSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quietSince >= 1s;
        })) << why;
        client.sendSignal(SIGTERM);
        return client.wait(30s);
    }

    vltest::TempDir m_appData;
    vltest::TempDir m_standinData{"vlstandin"};
    vltest::TempDir m_runtime{"vlruntime"};
};

TEST_F(TerminalX11Test, ASecondStartIsSignedInAndItsTerminalHoldsNoErrorBeforeTheFirstClick) {
    {
        vltest::StandinChild service;
        ASSERT_TRUE(startService(service)) << service.output();
        const std::string token = signIn(service);
        ASSERT_FALSE(token.empty()) << service.output();
        {
            // Stored as the login window stores a sign-in; the client takes the account.
            vltest::ScopedEnv env("APPDATA", m_appData.path());
            RESULT_AUTH_LOGIN login;
            login.uid = kDemoUid;
            login.token = token;
            const bool saved = DataService::instance().saveLoginDataToLocal(login);
            instance_context::releaseInstanceLock();
            ASSERT_TRUE(saved);
        }
        const auto first = runClientUntilSettled(service, "first start");
        ASSERT_EQ(first.exitCode, 0) << first.err;
        EXPECT_NE(vltest::readFile(demoLog()).find("auto login token verify: 0 "), std::string::npos)
            << vltest::readFile(demoLog());
    }

    // The next scripts/run: a new service process on the same data folder.
    vltest::StandinChild service;
    ASSERT_TRUE(startService(service)) << service.output();
    const size_t logStart = vltest::readFile(demoLog()).size();
    const auto second = runClientUntilSettled(service, "second start");
    ASSERT_EQ(second.exitCode, 0) << second.err;
    const std::string log = vltest::readFile(demoLog()).substr(logStart);

    // Still signed in: the stored token holds, nobody signs in again.
    EXPECT_NE(log.find("auto login token verify: 0 "), std::string::npos) << log;
    for (const char* signedOut : {"auto login token invalid", "401, signing out", "HTTP code: 401"})
        EXPECT_EQ(log.find(signedOut), std::string::npos) << signedOut;
    for (const std::string& event : service.events())
        EXPECT_EQ(event.rfind("http POST /api/auth/login", 0), std::string::npos) << event;

    // Its terminal: nothing at error level, nothing written beside the log.
    const std::string errors = linesWhere(second.err, [](const std::string& line) {
        return isLogLine(line, 'E') || isLogLine(line, 'F') || !std::regex_match(line, kLogLine);
    });
    EXPECT_EQ(errors, "") << second.err;
    // Nothing below warning level either (the README's promise).
    const std::string info = linesWhere(second.err, [](const std::string& line) { return isLogLine(line, 'I'); });
    EXPECT_EQ(info, "") << second.err;
}

}  // namespace
