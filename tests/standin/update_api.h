// The stand-in's update service: the version query of the update program and
// of the client ("configs/query_pc_last_version/<build>" under the API
// prefix) and the package downloads ("/packages/<file>").
//
// The answer is scripted whole (any status and body: errcode with and without
// errmsg, non-JSON, wrong types, hostile names, other URL schemes) or built
// from a VersionInfo. Each package is served in one of several ways: whole,
// 404, 500, stalled, cut off in the middle of its body, longer than itself, or
// as a gzip bomb.
//
//   standin::StandinServer server; server.start();
//   standin::UpdateApi update(server, "/api/");
//   update.addPackage("2.5.0.zip", bytes);
//   update.setVersion({.md5 = md5, .strVersion = "2.5.0", .intVersion = 250,
//                      .downloadUrl = update.packageUrl("2.5.0.zip")}, 142);
//
// Threads: scripting may happen while the server runs; the server's mutex
// guards the routes, and m_mutex the packages.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "standin/standin_server.h"

namespace standin {

struct VersionInfo {
    std::string md5;
    std::string downloadUrl;
    std::string strVersion;
    int intVersion = 0;
    int fileSize = 0;
    bool lastVersion = false;
};

class UpdateApi {
public:
    enum class Delivery {
        Whole,
        NotFound,
        ServerError,
        Stall,
        CutOff,
        Oversized,  // the package and 64 KiB more: longer than a file_size naming the package
        GzipBomb,   // 8 KiB of gzip (Content-Encoding) inflating to 8 MiB of zeros
    };

    UpdateApi(StandinServer& server, std::string prefix);

    // The answer to the query for `build`, as given.
    void setAnswer(int build, Reply reply);
    // A success answer naming `info`.
    void setVersion(const VersionInfo& info, int build);
    // Every build not scripted with setAnswer or setVersion is told it is the
    // newest: a success naming the build itself, no update.
    void answerEveryBuildIsNewest();
    static std::string answerJson(const VersionInfo& info);
    // The path the query for `build` arrives on.
    std::string queryPath(int build) const;

    // Serves `bytes` at packageUrl(fileName).
    void addPackage(const std::string& fileName, std::string bytes, Delivery delivery = Delivery::Whole);
    void setDelivery(const std::string& fileName, Delivery delivery);
    std::string packageUrl(const std::string& fileName) const;
    size_t downloads(const std::string& fileName) const;

    // How long a stalled package waits before sending anything.
    std::chrono::milliseconds stallTime{60000};

private:
    struct Package {
        std::string bytes;
        Delivery delivery = Delivery::Whole;
    };

    StandinServer& m_server;
    std::string m_prefix;
    mutable std::mutex m_mutex;
    std::map<std::string, Package> m_packages;  // by file name
};

}  // namespace standin
