#include "ctrls/panel_lines.h"

#include <QDateTime>
#include <QRegExp>

#include "http_biz/parsedata.h"

namespace panellines {

QString saveLine(const RESULT_PLAYGAME_ARCHIVE_ITEM& item) {
    QString key = QString::fromUtf8(item.archive_key.data(), static_cast<int>(item.archive_key.size()));
    key.remove(QStringLiteral("game_save_"), Qt::CaseSensitive);
    // A time outside what QDateTime holds formats as an empty text instead
    // of wrapping.
    const QString time = QDateTime::fromSecsSinceEpoch(item.archive_time).toString("yyyy-MM-dd hh:mm:ss");
    return QStringLiteral("ID:%1  |  %2  |  %3").arg(item.id).arg(time, key);
}

QString deviceLine(int index, const QString& name) { return QStringLiteral("[%1] %2").arg(index).arg(name); }

std::optional<DeviceChoice> parseDeviceLine(const QString& line) {
    QRegExp pattern(QStringLiteral("\\[(\\d+)\\] (.+)"), Qt::CaseSensitive);
    if (pattern.indexIn(line) < 0) return std::nullopt;
    DeviceChoice choice;
    choice.index = pattern.cap(1).toLongLong();
    choice.name = pattern.cap(2);
    const QString mark = QStringLiteral("✓ ");
    if (choice.name.startsWith(mark)) choice.name = choice.name.mid(mark.size());
    // "[1] ✓ " names no device: storing "" would silently mean the default.
    if (choice.name.isEmpty()) return std::nullopt;
    return choice;
}

}  // namespace panellines
