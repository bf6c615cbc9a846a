// Looks shared by the catalogue pages.
#pragma once

#include <QIcon>
#include <QLabel>
#include <QString>

namespace catalogue {

// The catalogue's vertical scroll bar: 8 px, no arrows, a grey 7-px handle.
extern const char* const kScrollBarStyle;

// A label for text that comes from the service (names, evaluations, tags,
// keywords): always plain, so markup in an answer is shown as typed and
// never interpreted (no rich text, no links, no images fetched).
QLabel* plainLabel(const QString& text, QWidget* parent);

// One icon per resource path for the whole program: a QIcon made from a
// file reads and decodes the file, once per button otherwise. UI thread only.
QIcon sharedIcon(const QString& path);

}  // namespace catalogue
