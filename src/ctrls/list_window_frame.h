// The frame the two list windows of the in-game panel share: close button
// row, the list, and a bottom row for the action buttons. UI thread only.
#pragma once

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace ingame {

struct ListWindowParts {
    QPushButton* closeBtn = nullptr;
    QListWidget* list = nullptr;
    QHBoxLayout* bottomRow = nullptr;
};

// `className` is the style-sheet selector of the window; `itemLine` the
// colour of each item's bottom line.
inline ListWindowParts buildListWindow(QWidget* window, const char* className, const char* itemLine) {
    window->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    window->setAttribute(Qt::WA_TranslucentBackground);
    // A style-sheet rule for a plain QWidget subclass only paints with this.
    window->setAttribute(Qt::WA_StyledBackground);
    window->setFixedSize(620, 300);
    window->setStyleSheet(QStringLiteral("%1 { background: rgba(30, 30, 30, 0.95); border: 2px solid rgba(108, 108, "
                                         "108, 0.8); border-radius: 8px; }")
                              .arg(className));
    ListWindowParts parts;
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    top->addStretch();
    parts.closeBtn = new QPushButton(QStringLiteral("关闭"), window);
    parts.closeBtn->setStyleSheet(
        "QPushButton { background: rgba(0, 0, 0, 0.8); color: white; border: 1px solid rgba(255, 255, 255, 0.5); "
        "border-radius: 4px; padding: 5px 10px; min-width: 60px; }"
        "QPushButton:hover { border: 1px solid rgba(255, 255, 255, 0.6); }"
        "QPushButton:pressed { background: rgba(0, 0, 0, 0.9); }");
    top->addWidget(parts.closeBtn);
    layout->addLayout(top);
    parts.list = new QListWidget(window);
    parts.list->setSelectionMode(QAbstractItemView::SingleSelection);
    parts.list->setStyleSheet(
        QStringLiteral("QListWidget { background: rgba(0, 0, 0, 0.8); color: white; border: 1px solid rgba(255, 255, "
                       "255, 0.3); border-radius: 4px; }"
                       "QListWidget::item { padding: 5px; border-bottom: 1px solid %1; }"
                       "QListWidget::item:selected { background: rgba(0, 0, 0, 0.4); color: rgba(73, 73, 73, 0.8); }")
            .arg(itemLine));
    layout->addWidget(parts.list);
    parts.bottomRow = new QHBoxLayout;
    parts.bottomRow->setSpacing(10);
    layout->addLayout(parts.bottomRow);
    return parts;
}

// The action buttons' style; `border` is the normal border colour.
inline QString actionButtonStyle(const char* border, bool withDisabled) {
    QString style = QStringLiteral(
                        "QPushButton { background: rgba(0, 0, 0, 0.7); color: white; border: 1px solid %1; "
                        "border-radius: 4px; padding: 5px 10px; min-width: 100px; }"
                        "QPushButton:hover { background: rgba(0, 0, 0, 0.8); border: 1px solid rgba(255, 255, 255, "
                        "0.5); }"
                        "QPushButton:pressed { background: rgba(0, 0, 0, 0.9); }")
                        .arg(border);
    if (withDisabled)
        style += "QPushButton:disabled { background: rgba(0, 0, 0, 0.6); color: rgba(255, 255, 255, 0.5); border: 1px "
                 "solid rgba(255, 255, 255, 0.1); }";
    return style;
}

}  // namespace ingame
