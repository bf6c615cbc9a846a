/*
 * Reads and rewrites the "version" member of a JSON config file, and checks the version name and
 * download URL that Updater takes from the service's answer. A write parses the whole text, sets
 * one member and replaces the file atomically, so the other settings survive. Updater reads the
 * number back afterwards to confirm it.
 */
#include "version_record.h"

#include <json/json.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "common/json_file.h"
#include "platform/atomic_file.h"

namespace version_record {

namespace {

// Through the guarded reader: a record nested past jsoncpp's stack limit
// reads as broken instead of ending the program.
bool parseObject(const std::string& text, Json::Value* root) {
    if (!utils::parseJsonText(text, *root)) return false;
    return root->isObject();
}

// An empty file counts as read, with empty text. On failure *text is left alone.
bool readText(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    *text = buffer.str();
    return true;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool isValidVersionName(const std::string& name) {
    // Single dots pass, so "1.0.1" is valid while "1..2" and "a/b" are not.
    if (name.empty() || name.find("..") != std::string::npos) return false;
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool isAllowedDownloadUrl(const std::string& url) {
    return startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://");
}

bool updatedRecordText(const std::string& existing, int version, std::string* updated) {
    Json::Value root;
    if (!parseObject(existing, &root)) return false;
    root["version"] = version;
    // The styled form the record always had: one member per line, tabs.
    Json::StreamWriterBuilder builder;
    *updated = Json::writeString(builder, root);
    return true;
}

WriteResult writeVersion(const std::string& path, int version) {
    std::string existing;
    bool created = false;
    if (!readText(path, &existing)) {
        // readText fails both when the file cannot be opened and when reading breaks off. If this
        // second open works it was the latter, and starting from "{}" would lose the other
        // settings.
        std::ifstream probe(path);
        if (probe) return WriteResult::Failed;  // there, but unreadable: never replaced blindly
        existing = "{}";
        created = true;
    }
    std::string updated;
    if (!updatedRecordText(existing, version, &updated)) return WriteResult::NotObject;
    if (!vlplatform::writeFileAtomically(path, updated)) return WriteResult::Failed;
    return created ? WriteResult::Created : WriteResult::Written;
}

bool readVersion(const std::string& path, int* version) {
    std::string text;
    if (!readText(path, &text)) return false;
    Json::Value root;
    if (!parseObject(text, &root)) return false;
    const Json::Value& value = root["version"];
    // A missing or null member is a successful read of 0: "{}" gives true and 0, which matches no
    // version Updater installs.
    if (value.isNull()) {
        *version = 0;
        return true;
    }
    // A string such as "5" or a number outside int's range is refused, leaving *version unchanged.
    if (!value.isInt()) return false;
    *version = value.asInt();
    return true;
}

}  // namespace version_record
