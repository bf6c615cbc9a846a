#include "update_test_support.h"

#include <json/json.h>

namespace updatetest {

std::string versionAnswer(int intVersion, const std::string& strVersion, bool forced) {
    Json::Value info(Json::objectValue);
    info["int_version"] = intVersion;
    info["str_version"] = strVersion;
    info["last_version"] = forced;
    info["md5"] = "6f1ed002ab5595859014ebf0951522d9";
    info["download_url"] = "https://dl.velaro.example/pc/vlgame_" + strVersion + ".zip";
    info["file_size"] = 48213504;
    Json::Value root(Json::objectValue);
    root["errcode"] = 0;
    // A success carries an empty "errmsg": any text there marks a failure.
    root["errmsg"] = "";
    root["version_info"] = info;
    // FastWriter puts no spaces between tokens and writes keys in sorted order; a test matches the
    // log against that exact start, errcode, errmsg, then version_info.
    return Json::FastWriter().write(root);
}

std::string errorAnswer(int code, const std::string& message) {
    Json::Value root(Json::objectValue);
    root["errcode"] = code;
    root["errmsg"] = message;
    return Json::FastWriter().write(root);
}

}  // namespace updatetest
