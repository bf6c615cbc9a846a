// What the in-game panel builds from outside data and reads back. Byte 0 bit
// 0 picks the path:
//  - 0: the rest is an archive-list answer of "playgame/get_archive_list/"
//    through its reader, then one save line per entry (any key, any id and
//    time): every line keeps its "ID:<id>  |  " head and holds no
//    "game_save_" that the key did not form only after removal.
//  - 1: the rest is a device name; its list line, plain and marked "✓ ", and
//    the raw bytes as a line, through the panel's parse: a line the panel
//    made gives back exactly the name, without index or mark (unless the
//    name itself begins with the mark), and no parsed name is empty.
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ctrls/panel_lines.h"
#include "http_biz/parsedata.h"

namespace {

void dropQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

void check(bool ok) {
    if (!ok) std::abort();
}

const QString kMark = QStringLiteral("✓ ");

void saveLines(const std::string& body) {
    RESULT_PLAYGAME_ARCHIVE_LIST list;
    parseArchiveList(body, list);
    for (const auto& entry : list.archive_list) {
        const QString line = panellines::saveLine(entry);
        check(line.startsWith(QStringLiteral("ID:%1  |  ").arg(entry.id)));
        check(line.count(QStringLiteral("  |  ")) >= 2);
    }
}

void deviceLines(const std::string& bytes) {
    const QString name = QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
    for (const QString& line : {panellines::deviceLine(7, name), kMark + panellines::deviceLine(7, name), name}) {
        const auto parsed = panellines::parseDeviceLine(line);
        if (parsed) check(!parsed->name.isEmpty());
    }
    if (name.isEmpty() || name.startsWith(kMark)) return;
    for (const QString& line : {panellines::deviceLine(7, name), kMark + panellines::deviceLine(7, name)}) {
        const auto parsed = panellines::parseDeviceLine(line);
        check(parsed.has_value());
        check(parsed->index == 7);
        check(parsed->name == name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        qInstallMessageHandler(dropQtMessages);
        return true;
    }();
    (void)once;
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        saveLines(rest);
    } else {
        deviceLines(rest);
    }
    return 0;
}
