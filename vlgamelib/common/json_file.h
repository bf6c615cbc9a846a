// Reading a JSON document from a file of the data folder ("config.json",
// "accounts.json", ...), telling a missing file from one that does not open and
// from one that does not parse, so that each caller can decide whether it may
// replace the file.
//
// Stateless; any thread.
#pragma once

#include <json/json.h>

#include <string>

namespace utils {

enum class JsonFileState {
    Missing,     // no file at the path (a folder counts as no file)
    Unreadable,  // a file that does not open
    Broken,      // a file that is not JSON (or is cut off)
    Ok,          // parsed; root may still be something other than an object
};

struct JsonFile {
    JsonFileState state = JsonFileState::Missing;
    Json::Value root;    // null unless state is Ok
    std::string errors;  // the parser's text when state is Broken
    std::string text;    // the file's bytes, when it opened
};

// Parses `text` with the reader's default settings (comments allowed). False
// for text that is not JSON, with the reader's message in `errors`. That
// includes documents nested deeper than the reader's stack limit, for which
// jsoncpp throws instead of failing: every parse of outside text goes through
// here so such a document reads as broken instead of ending the process.
bool parseJsonText(const std::string& text, Json::Value& root, std::string* errors = nullptr);

// Reads and parses `path` with the reader's default settings (comments
// allowed). An empty or white-space-only file is Broken, unless
// `blankIsEmptyObject`, when it reads as an empty object.
JsonFile readJsonFile(const std::string& path, bool blankIsEmptyObject = false);

}  // namespace utils
