#include "catalogue/catalogue_style.h"

#include <QHash>

namespace catalogue {

const char* const kScrollBarStyle =
    "QScrollBar:vertical{width:8px; background:#E8EAEF; border-radius:4px; margin:0px;}"
    "QScrollBar::handle:vertical{width:7px; background:#999999; border-radius:4px; min-height:20px;}"
    "QScrollBar::handle:vertical:hover{border-image:url(:/images/gdt.png);}"
    "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0px;}"
    "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:#E8EAEF; border-radius:4px;}";

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QIcon sharedIcon(const QString& path) {
    // Never deleted: icons hold pixmaps, which must not outlive the
    // application object a static's destructor would run after.
    static auto* icons = new QHash<QString, QIcon>();
    auto it = icons->find(path);
    if (it == icons->end()) it = icons->insert(path, QIcon(path));
    return *it;
}

}  // namespace catalogue
