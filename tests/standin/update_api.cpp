/*
 * Scripts the update service by registering routes on a StandinServer. Version queries are
 * answered by replies fixed in advance or by a wildcard route that echoes the build number, while
 * one wildcard route serves the downloads from m_packages. That map is looked up on each request,
 * so packages and their delivery can change while the server runs; m_mutex guards it.
 */
#include "standin/update_api.h"

#include <json/json.h>

#include <exception>
#include <string>
#include <utility>

#include "standin/encoded_body.h"

namespace standin {

namespace {
const char* const kQueryPath = "configs/query_pc_last_version/";
}  // namespace

// The route keeps a pointer to this object, so the object must stay alive for as long as the
// server may handle download requests.
UpdateApi::UpdateApi(StandinServer& server, std::string prefix) : m_server(server), m_prefix(std::move(prefix)) {
    m_server.on("GET", "/packages/*", [this](const RecordedRequest& request) {
        const std::string name = request.path.substr(std::string("/packages/").size());
        // Copied under the lock, so the reply is built without holding it and scripting calls are
        // not kept waiting.
        Package package;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_packages.find(name);
            if (it == m_packages.end()) return Reply::json(R"({"errcode":404,"errmsg":"not found"})", 404);
            package = it->second;
        }
        switch (package.delivery) {
        case Delivery::NotFound:
            return Reply::json(R"({"errcode":404,"errmsg":"not found"})", 404);
        case Delivery::ServerError:
            return Reply::json(R"({"errcode":500,"errmsg":"internal error"})", 500);
        case Delivery::Stall:
            // stallTime is read per request, so a change affects later downloads.
            return Reply::stall(stallTime, Reply::bytes(package.bytes, "application/zip"));
        case Delivery::CutOff:
            return Reply::closeInBody(package.bytes);
        case Delivery::Oversized:
            // A 1000-byte package goes out as 66536 bytes, its own bytes first and unchanged.
            return Reply::bytes(package.bytes + std::string(64 * 1024, 'x'), "application/zip");
        case Delivery::GzipBomb:
            // The stored bytes play no part here; the body is built from 8 MiB of zeros.
            return Reply::encoded(zeroBomb(8 << 20), "gzip", "application/zip");
        case Delivery::Whole:
            break;
        }
        return Reply::bytes(package.bytes, "application/zip");
    });
}

std::string UpdateApi::queryPath(int build) const {
    // Nothing is put between the parts, so the prefix has to end in a slash: "/api/" and 142 give
    // "/api/configs/query_pc_last_version/142".
    return m_prefix + kQueryPath + std::to_string(build);
}

void UpdateApi::setAnswer(int build, Reply reply) { m_server.reply("GET", queryPath(build), std::move(reply)); }

std::string UpdateApi::answerJson(const VersionInfo& info) {
    // Every field is written, even those left at their defaults, so a test that needs one missing
    // has to use setAnswer.
    Json::Value root(Json::objectValue);
    root["errcode"] = 0;
    root["errmsg"] = "";
    Json::Value& v = root["version_info"];
    v["md5"] = info.md5;
    v["download_url"] = info.downloadUrl;
    v["str_version"] = info.strVersion;
    v["int_version"] = info.intVersion;
    v["file_size"] = info.fileSize;
    v["last_version"] = info.lastVersion;
    return Json::FastWriter().write(root);
}

void UpdateApi::answerEveryBuildIsNewest() {
    // A path of its own wins over this prefix, so setAnswer still scripts one build.
    m_server.on("GET", m_prefix + kQueryPath + "*", [](const RecordedRequest& request) {
        const std::string build = request.path.substr(request.path.rfind('/') + 1);
        VersionInfo info;
        try {
            // stoi throws both for text that does not start with a number and for one too large
            // for int; either way the query gets the 400 below.
            info.intVersion = std::stoi(build);
        } catch (const std::exception&) {
            return Reply::json(R"({"errcode":400,"errmsg":"bad build number"})", 400);
        }
        info.strVersion = build;
        return Reply::json(answerJson(info));
    });
}

void UpdateApi::setVersion(const VersionInfo& info, int build) { setAnswer(build, Reply::json(answerJson(info))); }

void UpdateApi::addPackage(const std::string& fileName, std::string bytes, Delivery delivery) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces an earlier package of the same name, including a delivery set for it before.
    m_packages[fileName] = Package{std::move(bytes), delivery};
}

void UpdateApi::setDelivery(const std::string& fileName, Delivery delivery) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unknown name gets an entry with no bytes, so a failure can be scripted without adding a
    // package first.
    m_packages[fileName].delivery = delivery;
}

std::string UpdateApi::packageUrl(const std::string& fileName) const { return m_server.url("/packages/" + fileName); }

size_t UpdateApi::downloads(const std::string& fileName) const { return m_server.hits("GET", "/packages/" + fileName); }

}  // namespace standin
