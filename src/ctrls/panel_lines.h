// The texts the in-game panel builds from outside data and reads back: one
// line per cloud save (from the service's archive list) and one line per
// audio output device, and the parse of a chosen device line back to the
// bare device name the settings keep. Pure functions, so the fuzz target
// and the tests reach them without windows.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

struct RESULT_PLAYGAME_ARCHIVE_ITEM;

namespace panellines {

// "ID:<id>  |  <yyyy-MM-dd hh:mm:ss, local time>  |  <key without every
// "game_save_">".
QString saveLine(const RESULT_PLAYGAME_ARCHIVE_ITEM& item);

// "[<index>] <name>".
QString deviceLine(int index, const QString& name);

struct DeviceChoice {
    qint64 index = 0;
    QString name;  // without a leading "✓ " mark
};
// The first "[digits] rest" anywhere in the line; nothing when there is none
// or the name is empty once its mark is dropped.
std::optional<DeviceChoice> parseDeviceLine(const QString& line);

}  // namespace panellines
