#include "common/json_file.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "common/utils.h"

namespace utils {

JsonFile readJsonFile(const std::string& path, bool blankIsEmptyObject) {
    JsonFile file;
    if (!fileExists(path)) return file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        file.state = JsonFileState::Unreadable;
        return file;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    if (blankIsEmptyObject && text.find_first_not_of(" \t\r\n") == std::string::npos) {
        file.state = JsonFileState::Ok;
        file.root = Json::Value(Json::objectValue);
        return file;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &file.errors)) {
        file.state = JsonFileState::Broken;
        return file;
    }
    file.state = JsonFileState::Ok;
    file.root = std::move(root);
    return file;
}

}  // namespace utils
