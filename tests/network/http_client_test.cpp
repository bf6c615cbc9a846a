// CWinHttp against the stand-in over HTTP and HTTPS, and against a raw TCP peer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "network/HttpClient.h"
#include "network/HttpHeader.h"
#include "network_test_support.h"
#include "standin/encoded_body.h"
#include "standin/raw_http_peer.h"
#include "standin/standin_server.h"
#include "standin/test_pki.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

using namespace std::chrono_literals;
using standin::RecordedRequest;
using standin::Reply;
using standin::StandinServer;

namespace {

// Records every notification; may answer false to abort.
class RecordingCallback : public IHttpCallback {
public:
    // Counts only. The tests keep this object on the stack, so release() hands back the lowered
    // count and never deletes.
    int addRef() override { return ++m_refs; }
    int release() override { return --m_refs; }
    bool onProgress(int type, int64_t total, int64_t now, int httpCode) override {
        // Recorded before the answer is worked out, so a start that gets aborted still shows up in
        // the list.
        events.push_back({type, total, now, httpCode});
        // False comes back only when abortOnStart is set and this is the start notification. Every
        // other notification, the final failure included, answers true.
        return !(abortOnStart && type == kProgressStart);
    }
    struct Event {
        int type;
        int64_t total;
        int64_t now;
        int httpCode;
    };
    std::vector<Event> events;
    bool abortOnStart = false;
    // Reduces the events to their types, so a test can compare a whole sequence with a vector
    // literal. Each call builds a new vector, so take begin() and end() from one stored result, as
    // the tests below do.
    std::vector<int> types() const {
        std::vector<int> out;
        for (const auto& e : events) out.push_back(e.type);
        return out;
    }

private:
    // Starts at 1 for the test's own hold on the object, so a matching addRef() and release() by
    // the client bring it back to 1 and not to 0.
    int m_refs = 1;
};

// Runs each test against a plain and a TLS stand-in.
class HttpClientTest : public ::testing::TestWithParam<bool> {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a server
    // that has no certificates or did not start.
    void SetUp() override {
        ASSERT_TRUE(standin::TestPki::shared().ok) << standin::TestPki::shared().error;
        // GetParam() is true for TLS. The server is made anew for each test, so hit counts and
        // records start at zero in every one.
        m_server = std::make_unique<StandinServer>(GetParam() ? StandinServer::Options::httpsWith()
                                                              : StandinServer::Options::http());
        ASSERT_TRUE(m_server->start()) << m_server->lastError();
    }
    StandinServer& server() { return *m_server; }
    // Each call gives a new client, so status, last result and error code cannot come from an
    // earlier client's transfer.
    CWinHttp makeClient() { return CWinHttp(nettest::fastOptions()); }

    std::unique_ptr<StandinServer> m_server;
    vltest::TempDir m_tmp{"vlnet"};
};

// The lambda makes the test names end in /Http or /Https. Without it gtest would number the two
// runs 0 and 1.
INSTANTIATE_TEST_SUITE_P(Schemes, HttpClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Https") : std::string("Http"); });

TEST_P(HttpClientTest, GetSucceedsWithBodyAndTellsCallbackOnce) {
    server().reply("GET", "/hello", Reply::json(R"({"errcode":0})"));
    CWinHttp client = makeClient();
    RecordingCallback callback;
    client.setCallback(&callback);
    // The old text shows that a successful request replaces the caller's string and does not
    // append to it.
    std::string response = "old";
    // The third argument picks the method: 1 reaches the server as GET, 0 as POST. The last two
    // are the body and the header text, and either may be null.
    ASSERT_TRUE(client.request(response, server().url("/hello").c_str(), 1, nullptr, nullptr));
    EXPECT_EQ(response, R"({"errcode":0})");
    EXPECT_EQ(client.getStatusCode(), 200);
    auto types = callback.types();
    ASSERT_FALSE(types.empty());
    // Progress notifications may come first, so only the last entry is fixed, and the count then
    // rules out a second success.
    EXPECT_EQ(types.back(), IHttpCallback::kSucceeded);
    EXPECT_EQ(std::count(types.begin(), types.end(), IHttpCallback::kSucceeded), 1);
    auto record = server().lastRequest("GET", "/hello");
    ASSERT_TRUE(record);
    // No header text was given, so the client's own agent goes out.
    // HeaderTextBecomesHeadersAndIsNeverLogged covers the case where the text names another.
    EXPECT_EQ(record->header("User-Agent"), "VLGame/1.0");
    EXPECT_EQ(record->tls, GetParam());
}

TEST_P(HttpClientTest, RetryLadder) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        bool expectOk;
        size_t expectHits;
        std::vector<std::string> startTimeouts;  // nominal time-out of each start line
        int expectStatus;
    };
    // Six seconds outlast the longest nominal time-out below, 3000 ms, so the client gives up
    // before the "late" body could arrive.
    const Reply slow = Reply::stall(6s, Reply::json("late"));
    // Only time-outs climb the ladder here. A 404 is a final answer and ends after one hit, and a
    // 200 without a body counts as success. The status is 0 after three time-outs because no
    // answer's status ever came in.
    const std::vector<Case> cases = {
        {"time-out twice then success", {slow, slow, Reply::json("third")}, true, 3,
         {"Timeout: 1000ms", "Timeout: 2000ms", "Timeout: 3000ms"}, 200},
        {"three time-outs", {slow, slow, slow}, false, 3, {"Timeout: 1000ms", "Timeout: 2000ms", "Timeout: 3000ms"}, 0},
        {"404 once", {Reply::json("{\"errmsg\":\"nope\"}", 404)}, false, 1, {"Timeout: 1000ms"}, 404},
        {"200 with empty body", {Reply::json("")}, true, 1, {"Timeout: 1000ms"}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one server and one path, so the hits of the row before must go first or
        // the count below would add them up.
        server().clearRecords();
        server().replySequence("GET", "/ladder", c.replies);
        // Made anew for each row, before the request, so the start lines counted below belong to
        // this row alone.
        vltest::LogCapture log;
        CWinHttp client(nettest::shortLadderOptions());
        RecordingCallback callback;
        client.setCallback(&callback);
        std::string response = "untouched";
        bool ok = client.request(response, server().url("/ladder").c_str(), 1, nullptr, nullptr);
        // The client has finished by now, so replies still being held back can be let go before
        // the next row puts a new sequence on the same path.
        server().releaseStalls();
        EXPECT_EQ(ok, c.expectOk);
        EXPECT_EQ(server().hits("GET", "/ladder"), c.expectHits);
        EXPECT_EQ(client.getStatusCode(), c.expectStatus);
        auto starts = log.linesContaining("Starting CURL request for URL: ");
        // Fatal on purpose: the loop below uses one index for both lists, and a longer log would
        // read past the end of startTimeouts.
        ASSERT_EQ(starts.size(), c.startTimeouts.size());
        for (size_t i = 0; i < starts.size(); ++i) {
            // The log counts attempts from 1. For i = 1 in the first row the line must hold both
            // "Timeout: 2000ms" and "(Attempt 2/3".
            EXPECT_NE(starts[i].find(c.startTimeouts[i]), std::string::npos) << starts[i];
            EXPECT_NE(starts[i].find("(Attempt " + std::to_string(i + 1) + "/3"), std::string::npos) << starts[i];
        }
        if (ok) {
            // The answer is that of the last reply in the sequence: "third" after two time-outs,
            // and an empty string for the empty 200, which must replace "untouched".
            EXPECT_EQ(response, c.replies.back().body);
        } else {
            // A failure leaves the caller's string alone, even for the 404, which did come with a
            // body.
            EXPECT_EQ(response, "untouched");
            // The expected number of hits is also the number of the last attempt, so this looks
            // for "Attempt: 3/3" after three time-outs and "Attempt: 1/3" after the 404.
            EXPECT_TRUE(log.contains("Attempt: " + std::to_string(c.expectHits) + "/3"));
        }
        // One final notification only, never one per retried attempt.
        auto types = callback.types();
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.back(), ok ? IHttpCallback::kSucceeded : IHttpCallback::kFailed);
        EXPECT_EQ(std::count(types.begin(), types.end(), IHttpCallback::kSucceeded) +
                      std::count(types.begin(), types.end(), IHttpCallback::kFailed),
                  1);
    }
}

TEST_P(HttpClientTest, PostIsNotRepeatedOnceItWasSent) {
    // A POST that reached the server and timed out waiting for the answer may
    // have had its effect: sending it again could, say, send a second SMS.
    server().replySequence("POST", "/once", {Reply::stall(6s, Reply::json("late")), Reply::json("second")});
    // RetryLadder shows that these options repeat a GET after a time-out, up to three attempts.
    // One hit here therefore comes from the request being a POST, not from a ladder with a single
    // step.
    CWinHttp client(nettest::shortLadderOptions());
    std::string response;
    const std::string body = R"({"phone":"123"})";
    // A second attempt would get the reply "second" at once and succeed, so a repeated POST would
    // show up here as true as well as in the hit count.
    EXPECT_FALSE(client.request(response, server().url("/once").c_str(), 0, body.c_str(), nullptr));
    server().releaseStalls();
    EXPECT_EQ(client.lastResult(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(server().hits("POST", "/once"), 1u);
}

TEST_P(HttpClientTest, PostBodies) {
    // The handler answers with the body it received, so every row gets a 200 whatever was sent,
    // and the recorded request is what the checks look at.
    server().on("POST", "/echo", [](const RecordedRequest& r) { return Reply::json(r.body); });
    struct Case {
        const char* name;
        const char* body;
        unsigned length;
        std::string expectBody;
        bool expectLengthLine;
    };
    // The text is 7 bytes without its terminator, which is the length the last row passes.
    const char json[] = R"({"a":1})";
    const std::vector<Case> cases = {
        {"null body", nullptr, 0, "", false},
        {"zero length", json, 0, "", false},
        {"body", json, 7, json, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vltest::LogCapture log;
        CWinHttp client = makeClient();
        std::string response = "x";
        // This overload takes the length from the caller and not from the terminator, so a length
        // of 0 sends nothing even though the pointer holds text.
        ASSERT_TRUE(client.request(response, server().url("/echo").c_str(), 0, c.body, c.length, nullptr));
        auto record = server().lastRequest("POST", "/echo");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->body, c.expectBody);
        // An empty POST must still announce its length: the header is "0" in the first two rows
        // and "7" in the last.
        EXPECT_EQ(record->header("Content-Length"), std::to_string(c.expectBody.size()));
        EXPECT_EQ(log.contains("POST data length: "), c.expectLengthLine);
    }
}

TEST_P(HttpClientTest, HeaderTextBecomesHeadersAndIsNeverLogged) {
    server().reply("GET", "/h", Reply::json("{}"));
    CHttpHeader header;
    header.addHeader("X-Auth-Token", "secret-token-value");
    header.addHeader("User-Agent", "Custom/2");
    std::string text;
    // toString() turns the collected headers into one block of text, the form in which request()
    // takes them.
    header.toString(text);
    vltest::LogCapture log;
    CWinHttp client = makeClient();
    std::string response;
    ASSERT_TRUE(client.request(response, server().url("/h").c_str(), 1, nullptr, text.c_str()));
    auto record = server().lastRequest("GET", "/h");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->header("X-Auth-Token"), "secret-token-value");
    EXPECT_EQ(record->header("User-Agent"), "Custom/2");  // the header text beats the transfer's own agent
    // This header was not added above. It is one of the defaults that come along with the header
    // text.
    EXPECT_EQ(record->header("Accept-Language"), "zh-CN,zh;q=0.9");
    // Shows that the capture saw the client handle the headers. Without it the loop below could
    // pass on an empty log.
    EXPECT_TRUE(log.contains("Added custom headers"));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("secret-token-value"), std::string::npos) << line;
    }

    // `log` already holds an "Added custom headers" line, so the second request needs a capture of
    // its own.
    vltest::LogCapture noHeaders;
    // The same client is used again without header text: headers of one request must not stick to
    // the client and go out with the next.
    ASSERT_TRUE(client.request(response, server().url("/h").c_str(), 1, nullptr, nullptr));
    EXPECT_FALSE(noHeaders.contains("Added custom headers"));
    EXPECT_FALSE(server().lastRequest("GET", "/h")->hasHeader("X-Auth-Token"));
}

TEST_P(HttpClientTest, ProgressCallbackCanAbort) {
    // Large enough to have a body still to come when the start notification arrives, and its size
    // is checked below as the announced total.
    server().reply("GET", "/big", Reply::bytes(std::string(200000, 'x')));
    CWinHttp client = makeClient();
    RecordingCallback callback;
    callback.abortOnStart = true;
    client.setCallback(&callback);
    std::string response;
    EXPECT_FALSE(client.request(response, server().url("/big").c_str(), 1, nullptr, nullptr));
    EXPECT_EQ(client.lastResult(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(server().hits("GET", "/big"), 1u);  // aborted transfers are not retried
    // The whole sequence is compared: after the refused start there is no further progress, only
    // the one failure. It is fatal because events[0] is read next.
    ASSERT_EQ(callback.types(), (std::vector<int>{IHttpCallback::kProgressStart, IHttpCallback::kFailed}));
    EXPECT_EQ(callback.events[0].total, 200000);
    EXPECT_EQ(callback.events[0].httpCode, -1);  // the status of the previous transfer: none yet
}

TEST_P(HttpClientTest, DownloadFileWritesBytesAndSendsOwnHeaders) {
    // The explicit length of 8 covers the signature bytes. They hold CR, LF and 0x1A, which a file
    // opened in text mode could change on Windows, so the comparison below also proves that the
    // file is written in binary.
    const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(70000, '\7');
    server().reply("GET", "/img.png", Reply::bytes(bytes, "image/png"));
    CWinHttp client = makeClient();
    client.addHeader("Referer", "https://example.example/");
    // A null name must be passed over without a crash and without spoiling the headers that were
    // added before it.
    client.addHeader(nullptr, "ignored");
    RecordingCallback callback;
    client.setCallback(&callback);
    const std::string path = m_tmp.file("img.png");
    ASSERT_TRUE(client.downloadFile(server().url("/img.png").c_str(), path.c_str()));
    EXPECT_EQ(vltest::readFile(path), bytes);
    auto record = server().lastRequest("GET", "/img.png");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->header("Referer"), "https://example.example/");
    // Neither this header nor Connection was added above; the client supplies both for a download.
    EXPECT_EQ(record->header("Accept"), "*/*");
    EXPECT_EQ(record->header("Connection"), "Keep-Alive");
    EXPECT_EQ(callback.types().back(), IHttpCallback::kSucceeded);
}

TEST_P(HttpClientTest, DownloadFailuresLeaveNoFile) {
    server().reply("GET", "/missing", Reply::json("{}", 404));
    // The server drops the connection within the body, so part of the data may already have been
    // taken when the transfer fails.
    server().reply("GET", "/cut", Reply::closeInBody(std::string(100000, 'z')));
    for (const char* path : {"/missing", "/cut"}) {
        SCOPED_TRACE(path);
        CWinHttp client = makeClient();
        const std::string local = m_tmp.file("out.bin");
        // A file is already there, so its absence afterwards shows that a failed download removes
        // what was at the path, old content included. Callers cannot count on keeping the earlier
        // version.
        vltest::writeFile(local, "previous content");
        EXPECT_FALSE(client.downloadFile(server().url(path).c_str(), local.c_str()));
        EXPECT_FALSE(vltest::fileExists(local));
        EXPECT_EQ(client.getErrorCode(), 0);  // the local file was usable
    }
}

TEST_P(HttpClientTest, DownloadIntoMissingFolderSendsNothing) {
    server().reply("GET", "/img", Reply::bytes("abc"));
    CWinHttp client = makeClient();
    EXPECT_FALSE(client.downloadFile(server().url("/img").c_str(), m_tmp.file("no/such/dir/x.png").c_str()));
    // The local file is checked before the server is contacted. The zero hits below prove that
    // order, and this code tells a local problem from a failed transfer.
    EXPECT_EQ(client.getErrorCode(), CWinHttp::kErrorLocalFile);
    EXPECT_EQ(server().totalHits(), 0u);
}

TEST_P(HttpClientTest, UploadSendsTheFileAsPut) {
    server().on("PUT", "/bucket/obj", [](const RecordedRequest&) { return Reply::text(""); });
    std::string bytes;
    // As 7 is odd, the low byte of i * 7 runs through all 256 values before it repeats, so the
    // file holds NUL, CR and LF and any text handling on the way would damage it.
    for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7));
    const std::string local = m_tmp.file("attach.zip");
    vltest::writeFile(local, bytes);
    CWinHttp client = makeClient();
    client.setTimeouts(3000, 6000, 6000);
    RecordingCallback callback;
    client.setCallback(&callback);
    vltest::LogCapture log;
    // The query belongs to the URL the caller was given and must arrive unchanged. The server
    // files the request under the path alone and gives the query through param().
    ASSERT_TRUE(client.uploadFile(server().url("/bucket/obj?sig=abc").c_str(), local.c_str()));
    auto record = server().lastRequest("PUT", "/bucket/obj");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->body, bytes);
    EXPECT_EQ(record->param("sig"), "abc");
    // The client adds no content type of its own to an upload.
    EXPECT_FALSE(record->hasHeader("Content-Type"));
    EXPECT_TRUE(log.contains("OSS Upload Success"));
    // The exact list matters: this upload sends no progress notification, just its final one.
    EXPECT_EQ(callback.types(), (std::vector<int>{IHttpCallback::kSucceeded}));
}

TEST_P(HttpClientTest, UploadRefusesUnusableFiles) {
    const std::string empty = m_tmp.file("empty");
    vltest::writeFile(empty, "");
    // An empty file is turned down in the same way as one that does not exist, with the local file
    // error and before anything is sent.
    for (const std::string& path : {empty, m_tmp.file("absent")}) {
        CWinHttp client = makeClient();
        EXPECT_FALSE(client.uploadFile(server().url("/bucket/obj").c_str(), path.c_str()));
        EXPECT_EQ(client.getErrorCode(), CWinHttp::kErrorLocalFile);
    }
    // Checked once after both files, so it covers the two attempts together.
    EXPECT_EQ(server().totalHits(), 0u);
}

TEST_P(HttpClientTest, UploadFailureIsReported) {
    server().reply("PUT", "/bucket/denied", Reply::text("<Error>AccessDenied</Error>", 403, "application/xml"));
    const std::string local = m_tmp.file("a.txt");
    vltest::writeFile(local, "data");
    CWinHttp client = makeClient();
    vltest::LogCapture log;
    EXPECT_FALSE(client.uploadFile(server().url("/bucket/denied").c_str(), local.c_str()));
    // The transfer itself went through, but a 403 still makes the upload a failure. The status
    // stays readable afterwards, so a caller can tell a refusal from a lost connection.
    EXPECT_EQ(client.getStatusCode(), 403);
    EXPECT_TRUE(log.contains("OSS Upload Failed"));
}

// The storage's answer to an upload reaches the log as its length and its
// first bytes: a short one whole, a long one (up to the answer limit) never.
TEST_P(HttpClientTest, UploadAnswerIsLoggedAsItsLengthAndABoundedPrefix) {
    // The loop stops at or just past 1 MiB: 8 bytes of "<Result>" and 87381 repeats of 12 bytes
    // make 1048580. That stays below the default answer limit of 16 MiB, so the answer is accepted
    // and only its logging is cut.
    std::string longAnswer = "<Result>";
    while (longAnswer.size() < (1u << 20)) longAnswer += "LONG-ANSWER ";
    const struct {
        const char* name;
        std::string answer;
        std::string expectLine;
    } rows[] = {
        {"short", "<Result>ok</Result>", "OSS Response: 19 bytes, first 100: <Result>ok</Result>"},
        {"long", longAnswer,
         "OSS Response: " + std::to_string(longAnswer.size()) + " bytes, first 100: " + longAnswer.substr(0, 100)},
    };
    const std::string local = m_tmp.file("a.txt");
    vltest::writeFile(local, "data");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the reply of the row before on the same path.
        server().reply("PUT", "/bucket/obj", Reply::text(row.answer, 200, "application/xml"));
        CWinHttp client = makeClient();
        vltest::LogCapture log;
        EXPECT_TRUE(client.uploadFile(server().url("/bucket/obj").c_str(), local.c_str()));
        const auto lines = log.linesContaining("OSS Response: ");
        ASSERT_EQ(lines.size(), 1u);
        // Compared for equality, not searched, so anything logged past the first 100 bytes fails.
        // For the long answer the line ends in "LONG-ANS": 8 bytes of tag, seven full repeats and
        // 8 bytes of the next.
        EXPECT_EQ(lines[0], row.expectLine);
    }
}

// ------------------------------------------------------------ answer limits

// A body of `size` bytes that a log line would show if it logged the body.
std::string markedBody(size_t size) {
    // Whole markers are added until the size is reached, then the surplus is cut off. For 65536
    // bytes that is 5462 markers, or 65544 bytes, less 8. A size of 0 gives an empty string.
    std::string body;
    while (body.size() < size) body += "BODY-MARKER ";
    body.resize(size);
    return body;
}

// Every operation stops an answer one byte past its limit, counting the bytes
// as decoded: a compressed answer at the limit passes, a compression bomb
// ends on its first attempt with one line naming the limit and never the body.
TEST_P(HttpClientTest, AnswersPastTheLimitAreRefused) {
    constexpr int64_t kLimit = 64 * 1024;
    const std::string atLimit = markedBody(kLimit);
    const std::string overLimit = markedBody(kLimit + 1);
    const std::string limitText = "larger than the limit of 65536 bytes";
    // This text contains limitText, so a row that expects limitText would match either wording.
    // Only the row with the announced length demands the longer one.
    const std::string announcedText = "announced length larger than the limit of 65536 bytes";
    struct Case {
        const char* name;
        Reply reply;
        std::string expectBody;  // what arrives when the answer passes
        CURLcode expectResult;
        std::string expectLine;  // in the ERROR line of a refusal
    };
    // A plain body of 65537 bytes gets past the check of the announced length and is stopped while
    // being written, hence CURLE_WRITE_ERROR. One of 262144 bytes is stopped by that check, hence
    // CURLE_FILESIZE_EXCEEDED. The bombs announce only their small compressed size, so counting
    // decoded bytes is what catches them.
    const std::vector<Case> cases = {
        {"plain at the limit", Reply::bytes(atLimit), atLimit, CURLE_OK, ""},
        {"plain one byte over", Reply::bytes(overLimit), "", CURLE_WRITE_ERROR, limitText},
        {"gzip decoding to the limit", Reply::encoded(standin::encodeBody(atLimit, "gzip"), "gzip"), atLimit,
         CURLE_OK, ""},
        {"gzip one byte over once decoded", Reply::encoded(standin::encodeBody(overLimit, "gzip"), "gzip"), "",
         CURLE_WRITE_ERROR, limitText},
        {"gzip bomb", Reply::encoded(standin::zeroBomb(8 << 20), "gzip"), "", CURLE_WRITE_ERROR, limitText},
        {"deflate bomb", Reply::encoded(standin::zeroBomb(8 << 20, "deflate"), "deflate"), "", CURLE_WRITE_ERROR,
         limitText},
        // Refused on its Content-Length, before any of the body is taken.
        {"announced far over", Reply::bytes(markedBody(4 * kLimit)), "", CURLE_FILESIZE_EXCEEDED, announcedText},
    };
    const std::string upload = m_tmp.file("upload.bin");
    vltest::writeFile(upload, "attachment");
    struct Operation {
        const char* name;
        const char* method;
        // Runs the operation; `got` receives the answer as the caller sees it
        // (an upload's answer only reaches the log).
        std::function<bool(CWinHttp&, const std::string& url, std::string& got)> run;
        // What `got` must hold after a refusal: the caller's old text for a request, no file for a
        // download, and a fixed placeholder for an upload.
        std::string gotOnFailure;
        bool answerReachesCaller;
    };
    // The lambdas use the fixture's folder through `this` and the local `upload` by reference.
    // Both outlive the list, which is used only within this test.
    const std::vector<Operation> operations = {
        {"request", "GET",
         [](CWinHttp& c, const std::string& url, std::string& got) {
             got = "untouched";
             return c.request(got, url.c_str(), 1, nullptr, nullptr);
         },
         "untouched", true},
        {"download", "GET",
         [this](CWinHttp& c, const std::string& url, std::string& got) {
             const std::string local = m_tmp.file("download.bin");
             // Written before every run, so "(no file)" after a refusal means that the file was
             // removed, not that it was never there.
             vltest::writeFile(local, "previous content");
             bool ok = c.downloadFile(url.c_str(), local.c_str());
             got = vltest::fileExists(local) ? vltest::readFile(local) : "(no file)";
             return ok;
         },
         "(no file)", true},
        {"upload answer", "PUT",
         [&upload](CWinHttp& c, const std::string& url, std::string& got) {
             got = "(upload)";
             return c.uploadFile(url.c_str(), upload.c_str());
         },
         "(upload)", false},
    };
    // Both limits get the same small value so that one table of replies fits all three operations.
    // A download is held to maxFileBytes, as DownloadStopsPastItsExpectedSize shows.
    HttpTransferOptions options = nettest::fastOptions();
    options.limits.maxAnswerBytes = kLimit;
    options.limits.maxFileBytes = kLimit;
    // Runs every operation against every reply, 3 times 7 combinations, each with its own client,
    // callback and log capture.
    for (const auto& op : operations) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(op.name) + ": " + c.name);
            const bool expectOk = c.expectResult == CURLE_OK;
            server().clearRecords();
            server().reply(op.method, "/answer", c.reply);
            CWinHttp client(options);
            RecordingCallback callback;
            client.setCallback(&callback);
            vltest::LogCapture log;
            std::string got;
            EXPECT_EQ(op.run(client, server().url("/answer"), got), expectOk);
            EXPECT_EQ(client.lastResult(), c.expectResult);
            EXPECT_EQ(server().hits(op.method, "/answer"), 1u) << "a refused answer is not asked for again";
            ASSERT_FALSE(callback.types().empty());
            EXPECT_EQ(callback.types().back(), expectOk ? IHttpCallback::kSucceeded : IHttpCallback::kFailed);
            if (expectOk) {
                if (op.answerReachesCaller) {
                    EXPECT_TRUE(nettest::sameBytes(got, c.expectBody));
                }
                // The remaining checks are about refusals, and an accepted answer has no refusal
                // line to look for.
                continue;
            }
            // The caller sees a failure as any failed transfer gives it.
            EXPECT_TRUE(nettest::sameBytes(got, op.gotOnFailure));
            const auto refusals = log.linesContaining("Answer refused - URL: ");
            // Fatal because refusals[0] is read next. One line also means that the refusal is
            // reported once, not once per chunk of data.
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_NE(refusals[0].find(c.expectLine), std::string::npos) << refusals[0];
            EXPECT_FALSE(log.contains("BODY-MARKER"));
        }
    }
}

// An update package is downloaded with the size its version answer announced:
// one byte more stops it, whatever the default for unannounced files says.
TEST_P(HttpClientTest, DownloadStopsPastItsExpectedSize) {
    const std::string package = markedBody(100000);
    struct Case {
        const char* name;
        Reply reply;
        int64_t expected;
        CURLcode result;
    };
    // The expected size is an upper bound, not an exact one: 100000 bytes pass when 200000 were
    // expected. It replaces the default in both directions, so 200000 lifts the limit above 50000.
    // A value of 0 stands for no announced size and leaves the default in force.
    const std::vector<Case> cases = {
        {"exactly the announced size", Reply::bytes(package), 100000, CURLE_OK},
        {"announced one byte short", Reply::bytes(package), 99999, CURLE_WRITE_ERROR},
        {"gzip bomb for a small package", Reply::encoded(standin::zeroBomb(8 << 20), "gzip"), 100000,
         CURLE_WRITE_ERROR},
        {"announced size above the default", Reply::bytes(package), 200000, CURLE_OK},
        {"unannounced: the default holds", Reply::bytes(package), 0, CURLE_FILESIZE_EXCEEDED},
    };
    HttpTransferOptions options = nettest::fastOptions();
    // Half the size of the package, so the rows that succeed can do so only because the expected
    // size took the place of this default.
    options.limits.maxFileBytes = 50000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server().reply("GET", "/package.zip", c.reply);
        CWinHttp client(options);
        client.setExpectedDownloadBytes(c.expected);
        // All rows write to the same path. The file left by the first row must therefore be gone
        // after the second one fails, which the check for a missing file relies on.
        const std::string local = m_tmp.file("package.zip");
        EXPECT_EQ(client.downloadFile(server().url("/package.zip").c_str(), local.c_str()), c.result == CURLE_OK);
        EXPECT_EQ(client.lastResult(), c.result);
        if (c.result == CURLE_OK) {
            EXPECT_TRUE(nettest::sameBytes(vltest::readFile(local), package));
        } else {
            EXPECT_FALSE(vltest::fileExists(local)) << "a partial package stays behind";
        }
    }
}

// A URL from a server (a pre-signed upload URL, a download address) with a
// scheme other than http(s) must neither read a local file into a request nor
// overwrite one.
TEST(HttpClientSchemeTest, OnlyHttpAndHttpsAreSpoken) {
    vltest::TempDir tmp("vlscheme");
    const std::string canary = tmp.file("canary.txt");
    const std::string secret = "do not read or overwrite";
    vltest::writeFile(canary, secret);
    const std::string local = tmp.file("upload.bin");
    vltest::writeFile(local, "uploaded bytes");
    // libcurl can read and write local files through this scheme where it is allowed, so the
    // canary is a real target: an upload would overwrite it and a GET would return its text.
    const std::string fileUrl = "file://" + canary;
    struct Case {
        const char* name;
        std::function<bool(CWinHttp&, std::string&)> run;
    };
    // Each way into the client has its own row, because each has to restrict the schemes for its
    // transfer. The dict row shows that other protocols libcurl knows are shut out too, not just
    // file.
    const std::vector<Case> cases = {
        {"upload", [&](CWinHttp& c, std::string&) { return c.uploadFile(fileUrl.c_str(), local.c_str()); }},
        {"get", [&](CWinHttp& c, std::string& out) { return c.request(out, fileUrl.c_str(), 1, nullptr, nullptr); }},
        {"post", [&](CWinHttp& c, std::string& out) { return c.request(out, fileUrl.c_str(), 0, "x", nullptr); }},
        {"download", [&](CWinHttp& c, std::string&) { return c.downloadFile(fileUrl.c_str(), tmp.file("dl").c_str()); }},
        {"dict", [&](CWinHttp& c, std::string&) {
             return c.uploadFile("dict://127.0.0.1:1/x", local.c_str());
         }},
    };
    for (const auto& c : cases) {
        CWinHttp client(nettest::fastOptions());
        std::string out;
        EXPECT_FALSE(c.run(client, out)) << c.name;
        EXPECT_EQ(out.find(secret), std::string::npos) << c.name;
        // This exact code shows that the scheme itself was turned down. A failed connection or an
        // unreadable file would give another result.
        EXPECT_EQ(client.lastResult(), CURLE_UNSUPPORTED_PROTOCOL) << c.name;
        EXPECT_EQ(vltest::readFile(canary), secret) << c.name;
    }
}

// ------------------------------------------------------------ TLS and redirects

TEST(HttpClientTlsTest, TlsAgainstPlainListenerFailsAfterRetries) {
    StandinServer plain;
    ASSERT_TRUE(plain.start());
    CWinHttp client(nettest::fastOptions());
    std::string response;
    // Built by hand to put https in front of the port of a listener that speaks plain HTTP.
    std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/x";
    EXPECT_FALSE(client.request(response, url.c_str(), 1, nullptr, nullptr));
    // The listener cannot answer a TLS handshake. This code is one of those isRetryable() accepts,
    // so lastResult() reports how the last attempt ended.
    EXPECT_EQ(client.lastResult(), CURLE_SSL_CONNECT_ERROR);
    EXPECT_EQ(client.getStatusCode(), 0);
}

TEST(HttpClientTlsTest, UntrustedCertificateIsRefusedEverywhere) {
    // A second set of certificates, separate from the shared one that the other tests use, so the
    // server here works but its issuer is not one the client trusts.
    const auto& other = standin::TestPki::untrusted();
    ASSERT_TRUE(other.ok) << other.error;
    StandinServer server(StandinServer::Options::httpsWith(other.serverCertPath, other.serverKeyPath));
    ASSERT_TRUE(server.start()) << server.lastError();
    // Both methods have a good reply waiting, so a client that accepted the certificate would
    // succeed and leave hits behind.
    server.reply("GET", "/x", Reply::json("{}"));
    server.reply("PUT", "/x", Reply::text(""));
    vltest::TempDir tmp;
    const std::string local = tmp.file("f");
    vltest::writeFile(local, "payload");

    CWinHttp client(nettest::fastOptions());
    std::string response;
    EXPECT_FALSE(client.request(response, server.url("/x").c_str(), 1, nullptr, nullptr));
    EXPECT_EQ(client.lastResult(), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_FALSE(client.downloadFile(server.url("/x").c_str(), tmp.file("d").c_str()));
    EXPECT_FALSE(client.uploadFile(server.url("/x").c_str(), local.c_str()));  // uploads verify too
    // The certificate is checked during the handshake, before any HTTP is sent, so not even
    // headers or file data reach this server.
    EXPECT_EQ(server.totalHits(), 0u);
}

TEST(HttpClientRedirectTest, Redirects) {
    StandinServer https(StandinServer::Options::httpsWith());
    StandinServer http;
    ASSERT_TRUE(https.start()) << https.lastError();
    ASSERT_TRUE(http.start());
    https.reply("GET", "/final", Reply::json("final"));
    https.reply("POST", "/final", Reply::json("final-post"));
    https.reply("GET", "/same-host", Reply::redirect(302, "/final"));
    // The same server under the name localhost. The client compares host names, so this counts as
    // another host although the listener is the same.
    https.reply("GET", "/other-host", Reply::redirect(302, https.urlOnLocalhost("/final")));
    https.reply("GET", "/to-http", Reply::redirect(302, http.url("/final")));
    https.reply("POST", "/post-303", Reply::redirect(303, "/final"));
    https.reply("POST", "/post-307", Reply::redirect(307, "/final"));
    https.reply("GET", "/loop", Reply::redirect(302, "/loop"));
    http.reply("GET", "/plain", Reply::redirect(302, http.url("/final")));

    // One header per line, closed by an empty line. X-Other is there for comparison: it must
    // arrive in every redirect that is followed, while the token depends on the host.
    std::string headerText = "X-Auth-Token: tok123\r\nX-Other: keep\r\n\r\n";
    struct Case {
        const char* name;
        std::string url;
        int type;
        bool ok;
        std::string body;
        std::string finalMethod;
        std::string tokenAtFinal;  // empty: not carried
    };
    // A redirect is followed only to https, so even http to http is refused. libcurl by itself
    // withholds custom Authorization and Cookie headers from another host but not one named
    // X-Auth-Token, so the client has to see to that. A 303 drops the body and turns to GET, while
    // a 307 must repeat method and body.
    const std::vector<Case> cases = {
        {"same host keeps the token", https.url("/same-host"), 1, true, "final", "GET", "tok123"},
        {"other host never gets the token", https.url("/other-host"), 1, true, "final", "GET", ""},
        {"https to http is refused", https.url("/to-http"), 1, false, "", "", ""},
        {"http to http is refused", http.url("/plain"), 1, false, "", "", ""},
        {"303 turns POST into GET", https.url("/post-303"), 0, true, "final", "GET", "tok123"},
        {"307 repeats the POST", https.url("/post-307"), 0, true, "final-post", "POST", "tok123"},
        {"a loop stops", https.url("/loop"), 1, false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        https.clearRecords();
        http.clearRecords();
        CWinHttp client(nettest::fastOptions());
        std::string response;
        const std::string body = R"({"k":"v"})";
        bool ok = client.request(response, c.url.c_str(), c.type, body.c_str(), headerText.c_str());
        EXPECT_EQ(ok, c.ok);
        // Checked before the early exit, so it holds for every row: the target on the plain server
        // is never asked for, not even when the redirect names it.
        EXPECT_EQ(http.hits("/final"), 0u);
        if (!c.ok) continue;
        EXPECT_EQ(response, c.body);
        auto finals = https.requests(c.finalMethod, "/final");
        // One request at the final address, and a fatal check because finals[0] is read next.
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0].header("X-Auth-Token"), c.tokenAtFinal);
        EXPECT_EQ(finals[0].header("X-Other"), "keep");
        if (c.finalMethod == "POST") {
            EXPECT_EQ(finals[0].body, body);
        }
    }
}

// ---------------------------------------------------------- raw peer and refusal

TEST(HttpClientRawTest, HeaderBytesGoOutInTheirOrder) {
    standin::RawHttpPeer peer;
    ASSERT_TRUE(peer.start());
    CHttpHeader header;
    // Added out of alphabetical order on purpose. The text comes out sorted by name, as the
    // expected list below shows with X-Zeta last.
    header.addHeader("X-Zeta", "z");
    header.addHeader("Content-Type", "application/json");
    header.addHeader("X-Auth-Token", "t0k");
    std::string text;
    header.toString(text);
    CWinHttp client(nettest::fastOptions());
    std::string response;
    const std::string body = R"({"a":1})";
    ASSERT_TRUE(client.request(response, peer.url("/api/x?y=1").c_str(), 0, body.c_str(), text.c_str()));
    EXPECT_EQ(response, "ok");
    auto raw = peer.rawRequests();
    ASSERT_EQ(raw.size(), 1u);
    const std::string& request = raw[0];
    // rfind with position 0 can match only at the very start, so this tests for a prefix: the
    // request line comes first and keeps the query.
    EXPECT_EQ(request.rfind("POST /api/x?y=1 HTTP/1.1\r\n", 0), 0u) << request;
    // Our lines keep the header text's order.
    const std::vector<std::string> ordered = {
        "Accept: */*\r\n",         "Accept-Language: zh-CN,zh;q=0.9\r\n", "Connection: Keep-Alive\r\n",
        "Content-Type: application/json\r\n", "User-Agent: Mozilla/5.0", "X-Auth-Token: t0k\r\n",
        "X-Zeta: z\r\n"};
    // Each search starts where the previous match ended, so the lines must come in this order,
    // while lines such as Host may stand between them.
    size_t at = 0;
    for (const auto& line : ordered) {
        size_t found = request.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << request;
        at = found + line.size();
    }
    // The agent in the header text replaces the client's own; two User-Agent lines would be wrong.
    EXPECT_EQ(request.find("User-Agent: VLGame/1.0"), std::string::npos);
    // The body is the very end of what was sent, with nothing after its 7 bytes.
    EXPECT_EQ(request.substr(request.size() - body.size()), body);
}

TEST(HttpClientRawTest, ConnectionFailuresAreNotRetried) {
    struct Case {
        const char* name;
        standin::RawHttpPeer::Action action;
        CURLcode expected;
    };
    const std::vector<Case> cases = {
        {"closed without a word", standin::RawHttpPeer::Action::CloseAtOnce, CURLE_GOT_NOTHING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin::RawHttpPeer peer;
        ASSERT_TRUE(peer.start());
        peer.setAction(c.action);
        CWinHttp client(nettest::fastOptions());
        std::string response;
        EXPECT_FALSE(client.request(response, peer.url("/x").c_str(), 1, nullptr, nullptr));
        EXPECT_EQ(client.lastResult(), c.expected);
        // The peer saw one request, so the empty answer did not start another attempt.
        EXPECT_EQ(peer.rawRequests().size(), 1u);
        EXPECT_EQ(client.getStatusCode(), 0);
    }

    // No server exists in this part to count requests, so the attempts are counted by their start
    // lines in the log.
    vltest::LogCapture log;
    CWinHttp client(nettest::fastOptions());
    std::string response;
    std::string url = "http://127.0.0.1:" + std::to_string(nettest::closedPort()) + "/x";
    EXPECT_FALSE(client.request(response, url.c_str(), 1, nullptr, nullptr));
    EXPECT_EQ(client.lastResult(), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(log.linesContaining("Starting CURL request").size(), 1u);
}

TEST(HttpClientRawTest, StalledPeerTimesOutOnEveryAttempt) {
    standin::RawHttpPeer peer;
    ASSERT_TRUE(peer.start());
    peer.setAction(standin::RawHttpPeer::Action::Stall);
    HttpTransferOptions options = nettest::shortLadderOptions();
    // With one attempt the test waits for a single time-out. RetryLadder already covers the
    // repeats.
    options.ladder.attempts = 1;
    CWinHttp client(options);
    std::string response;
    EXPECT_FALSE(client.request(response, peer.url("/x").c_str(), 1, nullptr, nullptr));
    EXPECT_EQ(client.lastResult(), CURLE_OPERATION_TIMEDOUT);
}

// The real limit against a real bomb: 256 MiB of zeros in about 260 KB of
// gzip, as a proxy list once came. It stops at 16 MiB on the first attempt
// instead of filling memory and running into time-outs and retries.
TEST(HttpClientBombTest, GzipBombStopsAtTheDefaultLimitOnTheFirstAttempt) {
    const std::string bomb = standin::zeroBomb(uint64_t{256} << 20);
    // Checks the test data itself: the packed size must be far below the 16 MiB limit, or the
    // refusal could come from the announced length instead of from the decoded bytes.
    ASSERT_GT(bomb.size(), 200000u);
    ASSERT_LT(bomb.size(), 400000u);
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        StandinServer server(https ? StandinServer::Options::httpsWith() : StandinServer::Options::http());
        ASSERT_TRUE(server.start()) << server.lastError();
        server.reply("GET", "/v1/proxy/list", Reply::encoded(bomb, "gzip"));
        HttpTransferOptions options;  // the production ladder and limits
        // The only value changed from the defaults. The test server's certificate comes from the
        // tests' own authority, and without it the https run would fail in the handshake before
        // any data came.
        options.caBundlePath = standin::TestPki::shared().caCertPath;
        CWinHttp client(options);
        vltest::LogCapture log;
        std::string response = "untouched";
        EXPECT_FALSE(client.request(response, server.url("/v1/proxy/list").c_str(), 1, nullptr, nullptr));
        EXPECT_EQ(client.lastResult(), CURLE_WRITE_ERROR);
        EXPECT_TRUE(nettest::sameBytes(response, "untouched"));
        EXPECT_EQ(server.hits("GET", "/v1/proxy/list"), 1u);
        // Counted in the log as well as by hits, so an attempt that never reached the server would
        // be noticed too.
        EXPECT_EQ(log.count("Starting CURL request for URL: "), 1u);
        // 16777216 is 16 * 1024 * 1024, the default maxAnswerBytes that DefaultLimits pins.
        EXPECT_EQ(log.count("larger than the limit of 16777216 bytes"), 1u);
    }
}

TEST(HttpClientRealValuesTest, DefaultLimits) {
    // Other tests set small limits of their own, so a changed default would go unnoticed by them.
    // These values are written out here so that a change has to be made on purpose in both places.
    HttpAnswerLimits limits;
    EXPECT_EQ(limits.maxAnswerBytes, 16 * 1024 * 1024);
    EXPECT_EQ(limits.maxPictureBytes, 16 * 1024 * 1024);
    EXPECT_EQ(limits.maxFileBytes, INT32_MAX);
}

TEST(HttpClientRealValuesTest, DefaultLadderIsTheProductionOne) {
    // Default-constructed, unlike the shortened ladders that the other tests use to finish
    // quickly.
    HttpRetryLadder ladder;
    EXPECT_EQ(ladder.firstAttemptMs, 10000);
    EXPECT_EQ(ladder.maxNominalMs, 30000);
    EXPECT_EQ(ladder.retryConnectMs, 30000);
    EXPECT_EQ(ladder.retryTotalMs, 60000);
    EXPECT_EQ(ladder.attempts, 3);
    // Being on this list is needed for another attempt but is not enough:
    // PostIsNotRepeatedOnceItWasSent ends in CURLE_OPERATION_TIMEDOUT and still stops after one.
    for (CURLcode code : {CURLE_OPERATION_TIMEDOUT, CURLE_SSL_CONNECT_ERROR, CURLE_RECV_ERROR, CURLE_SSL_CIPHER,
                          CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CACERT_BADFILE, CURLE_SSL_CRL_BADFILE,
                          CURLE_SSL_ISSUER_ERROR}) {
        EXPECT_TRUE(CWinHttp::isRetryable(code)) << code;
    }
    // These end the request at once. An abort is the caller's own wish, and the other three are
    // covered by single-attempt failures such as a refused connection or a peer that closes
    // without an answer.
    for (CURLcode code : {CURLE_COULDNT_CONNECT, CURLE_ABORTED_BY_CALLBACK, CURLE_GOT_NOTHING, CURLE_PARTIAL_FILE}) {
        EXPECT_FALSE(CWinHttp::isRetryable(code)) << code;
    }
}

}  // namespace
