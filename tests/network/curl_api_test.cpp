// The HTTP client's table of libcurl: the library this build compiled against
// opens and binds, each member reaches the function of its name, and a
// missing library or function is reported by name instead of leaving a null
// entry to crash on.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "network/curl_api.h"

namespace {

// Calls through every member the client uses outside a transfer and checks
// each answer against what libcurl documents, so a member bound to the wrong
// function (or a table of another library) shows.
void expectWorkingTable(const CurlApi& api) {
    const curl_version_info_data* info = api.curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->version, nullptr);
    EXPECT_EQ(info->version_num >> 16, static_cast<unsigned>(LIBCURL_VERSION_MAJOR)) << info->version;
    EXPECT_STREQ(api.curl_easy_strerror(CURLE_OK), "No error");
    EXPECT_STREQ(api.curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), "Timeout was reached");

    curl_slist* list = api.curl_slist_append(nullptr, "X-One: 1");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(api.curl_slist_append(list, "X-Two: 2"), list);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->data, "X-Two: 2");
    api.curl_slist_free_all(list);

    CURLU* url = api.curl_url();
    ASSERT_NE(url, nullptr);
    ASSERT_EQ(api.curl_url_set(url, CURLUPART_URL, "HTTPS://api.example.com/v1/x?y=1", 0), CURLUE_OK);
    char* host = nullptr;
    char* port = nullptr;
    ASSERT_EQ(api.curl_url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
    ASSERT_EQ(api.curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT), CURLUE_OK);
    EXPECT_STREQ(host, "api.example.com");
    EXPECT_STREQ(port, "443");
    api.curl_free(host);
    api.curl_free(port);
    api.curl_url_cleanup(url);
}

TEST(CurlApiTest, OpensTheBuiltLibraryOrNamesWhatIsMissing) {
    struct Case {
        const char* what;
        std::string name;
        const char* error;  // null: opens
    };
    const Case cases[] = {
        {"the built soname", builtCurlLibraryName(), nullptr},
        {"a soname that is not installed", "libcurl.so.1", "cannot load libcurl.so.1"},
        {"a library without libcurl's functions", "libc.so.6", "libc.so.6 has no curl_global_init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const std::optional<CurlApi> api = openCurlApi(c.name, &error);
        if (c.error) {
            EXPECT_FALSE(api);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(api) << error;
        expectWorkingTable(*api);
    }
}

TEST(CurlApiTest, TheProcessTableLoadsOnceFromAnyThread) {
    std::vector<const CurlApi*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = curlApi(); });
    for (auto& thread : threads) thread.join();
    ASSERT_NE(seen[0], nullptr);
    for (const CurlApi* api : seen) EXPECT_EQ(api, seen[0]);
    EXPECT_EQ(curlApiIfSetUp(), seen[0]);
    expectWorkingTable(*seen[0]);
}

}  // namespace
