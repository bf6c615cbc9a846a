// Answers of the service's HTTP API through the whole request layer: the
// request object's method sends its request to a loopback server, which
// answers with the fuzzed body, and the answer runs the method's own reader,
// the data store update and the result signal on the UI thread.
//
// Input: byte 0 picks the request method, byte 1 bit 0 picks the status
// (200, or 500 for the failure path), the rest is the body.
//
// Seeds: run the replay build with VL_API_ANSWER_SEEDS=<folder>: every method
// is sent once to the stand-in business API and its answer is written there
// as an input (the corpus's "standin_*" files).
#include <QCoreApplication>
#include <QMetaMethod>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_config.h"
#include "common/utils-win.h"
#include "http_biz/RequestData.h"
#include "service/data-service.h"
#include "service/user-service.h"
#include "standin/business_api.h"
#include "standin/standin_server.h"

#include <httplib.h>

namespace {

// Counts the request object's signals, whatever their arguments.
class SignalCounter : public QObject {
    Q_OBJECT
public:
    int count = 0;
public slots:
    void onAny() { ++count; }
};

struct Harness {
    int argc = 1;
    char arg0[8] = "fuzz";
    char* argv[2] = {arg0, nullptr};
    QCoreApplication app{argc, argv};
    standin::StandinServer server;
    SignalCounter counter;
    std::mutex mutex;
    std::string body;  // guarded by mutex
    int status = 200;  // guarded by mutex

    Harness() {
        // A data folder of its own: sign-in answers write token files.
        char dir[] = "/tmp/vl_api_answer_XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        setenv("APPDATA", dir, 1);
        utils::initUiMessageWindow();
        server.setFallback([this](const standin::RecordedRequest&) {
            std::lock_guard<std::mutex> lock(mutex);
            standin::Reply reply = standin::Reply::json(body, status);
            return reply;
        });
        if (!server.start()) std::abort();
        const std::string base = server.url("/api/");
        std::string config = "{\"api_base_url\":\"" + base + "\",\"dev_api_base_url\":\"" + base + "\"}";
        writeConfigText(config);
        AppConfig::instance().load();
        const QMetaObject* meta = RequestData::instance()->metaObject();
        const QMetaMethod slot = counter.metaObject()->method(counter.metaObject()->indexOfSlot("onAny()"));
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Signal)
                QObject::connect(RequestData::instance(), meta->method(i), &counter, slot);
        }
    }

    static void writeConfigText(const std::string& text) {
        const std::string path = getConfigPath();
        const std::string folder = path.substr(0, path.rfind('/'));
        std::system(("mkdir -p '" + folder + "'").c_str());
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) std::abort();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    // Signed in, so the token-gated methods send their requests.
    static void signIn(const std::string& token = "fuzz-token") {
        RESULT_AUTH_LOGIN login;
        login.uid = 7;
        login.token = token;
        DataService::instance().loginData = login;
        UserService::instance().set_current_uid(7);
    }
};

Harness& harness() {
    static Harness* h = new Harness;  // lives until exit: its threads outlive any scope
    return *h;
}

using Call = std::function<void(RequestData*)>;

const std::vector<Call>& calls() {
    static const std::vector<Call> list = {
        [](RequestData* r) { r->doPostAuthLogin("123456", "13800000000"); },
        [](RequestData* r) { r->doPostAuthLoginPassword("13800000000", "pw"); },
        [](RequestData* r) { r->doPostSetPassword("13800000000", "123456", "pw2"); },
        [](RequestData* r) { r->doGetSms("13800000000"); },
        [](RequestData* r) { r->doGetConfigs(); },
        [](RequestData* r) { r->doGetHomeList(2); },
        [](RequestData* r) { r->doGetGamesMyGames(1, 20); },
        [](RequestData* r) { r->doGetGamesCategory(); },
        [](RequestData* r) { r->doGetGamesCategoryList(3, 1, 20); },
        [](RequestData* r) { r->doGamesSearch("game"); },
        [](RequestData* r) { r->doGetUserInfoIsVip(7); },
        [](RequestData* r) { r->doGetUserInfoQuerySimple(7); },
        [](RequestData* r) { r->doGetUserInfoGameTime(7); },
        [](RequestData* r) { r->doGetGamesDetail(11); },
        [](RequestData* r) { r->doGetAuthRealnameInfo(7); },
        [](RequestData* r) { r->doPostAuthRealname(7, "110101199001011234", "name"); },
        [](RequestData* r) { r->doGetPlaygameGetArchiveList(11); },
        [](RequestData* r) { r->doGetHotSearchList(); },
        [](RequestData* r) { r->doGetGameInstallList(); },
        [](RequestData* r) { r->doQueryGameSaveInfo(11); },
        [](RequestData* r) { r->doSaveGameInstall(11); },
        [](RequestData* r) { r->doGetFeedbackQueryType(); },
        [](RequestData* r) { r->doPostFeedbackReport("text", "contact", 1, {}); },
        [](RequestData* r) { r->doGenUploadUrls({"a.png"}); },
        [](RequestData* r) { r->doGetInviteCode("CODE"); },
        [](RequestData* r) { r->doPostPlaygameHoldGame(11, "room", 1, 600); },
        [](RequestData* r) { r->doGetPlaygameQueryHoldGameInfo(11); },
    };
    return list;
}

}  // namespace

namespace {

// Runs one call and waits until its answer's signal has run on this thread;
// a method that sent nothing ends at once.
void runCall(Harness& h, size_t index, const std::string& token = "fuzz-token") {
    Harness::signIn(token);
    const size_t before = h.server.requests().size();
    const int signalsBefore = h.counter.count;
    calls()[index % calls().size()](RequestData::instance());
    const auto start = std::chrono::steady_clock::now();
    while (h.counter.count == signalsBefore) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited > std::chrono::seconds(5)) break;
        if (h.server.requests().size() == before && waited > std::chrono::milliseconds(500)) break;
    }
}

// The seed capture: answers come from the stand-in business API through the
// loopback server, and each is written as an input for its method.
void captureSeeds(Harness& h, const std::string& folder) {
    standin::StandinServer real;
    standin::BusinessApi api(real, "/api/");
    if (!real.start()) std::abort();
    api.install();
    standin::BusinessApi::User user;
    user.uid = 7;
    user.phone = "13800000000";
    user.smsCode = "123456";
    user.password = "pw";
    api.addUser(user);
    const std::string token = api.issueToken(7);
    std::string answer;
    h.server.setFallback([&](const standin::RecordedRequest& r) {
        httplib::Client client("127.0.0.1", real.port());
        httplib::Headers headers;
        for (const auto& header : r.headers)
            if (header.first == "X-Auth-Token" || header.first == "Content-Type") headers.insert(header);
        auto res = r.method == "POST" ? client.Post(r.target.c_str(), headers, r.body, "application/json")
                                      : client.Get(r.target.c_str(), headers);
        answer = res ? res->body : std::string();
        return standin::Reply::json(answer, res ? res->status : 500);
    });
    for (size_t i = 0; i < calls().size(); ++i) {
        answer.clear();
        runCall(h, i, token);
        if (answer.empty()) continue;
        char name[64];
        std::snprintf(name, sizeof name, "/standin_%02zu", i);
        FILE* f = std::fopen((folder + name).c_str(), "wb");
        if (f == nullptr) continue;
        const char head[2] = {static_cast<char>(i), 0};
        std::fwrite(head, 1, 2, f);
        std::fwrite(answer.data(), 1, answer.size(), f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Harness& h = harness();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
        h.status = (data[1] & 1) ? 500 : 200;
    }
    if (const char* folder = std::getenv("VL_API_ANSWER_SEEDS")) {
        static bool captured = false;
        if (!captured) {
            captured = true;
            captureSeeds(h, folder);
        }
        return 0;
    }
    runCall(h, data[0]);
    return 0;
}

#include "api_answer_fuzz.moc"
