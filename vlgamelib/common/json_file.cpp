/*
 * Loads a whole file into memory and parses it from there, sorting each outcome into one of four
 * states.
 */
#include "common/json_file.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "common/utils.h"

namespace utils {

bool parseJsonText(const std::string& text, Json::Value& root, std::string* errors) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, errors);
    } catch (const Json::Exception& e) {
        if (errors) *errors = e.what();
        // The reader may have filled part of root before it threw.
        root = Json::Value();
        return false;
    }
}

JsonFile readJsonFile(const std::string& path, bool blankIsEmptyObject) {
    JsonFile file;
    // Checked before opening, because a failed open alone cannot tell a missing file from an
    // unreadable one.
    if (!fileExists(path)) return file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        file.state = JsonFileState::Unreadable;
        return file;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    file.text = buf.str();
    const std::string& text = file.text;
    // An empty text also gives npos, so zero bytes and "\r\n" both read as {}.
    if (blankIsEmptyObject && text.find_first_not_of(" \t\r\n") == std::string::npos) {
        file.state = JsonFileState::Ok;
        file.root = Json::Value(Json::objectValue);
        return file;
    }
    // Parsed into a local, so leftovers of a broken document never reach file.root.
    Json::Value root;
    if (!parseJsonText(text, root, &file.errors)) {
        file.state = JsonFileState::Broken;
        return file;
    }
    file.state = JsonFileState::Ok;
    file.root = std::move(root);
    return file;
}

}  // namespace utils
