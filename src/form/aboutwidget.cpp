/*
 * Builds a frameless about dialog in code and fills in the version at run time. The form creates
 * the widgets and keeps pointers to them; the dialog then connects the close button and sets the
 * version text. Without a system title bar, moving the window depends on the mouse handlers, which
 * pass their events to m_drag.
 */
#include "form/aboutwidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/app_config.h"
#include "form/images.h"

// The widgets get the dialog as parent, so Qt destroys them with it; the form's members are plain
// pointers that own nothing. The version label is left empty here for the constructor to fill.
void AboutWidgetForm::setupUi(QDialog* dialog) {
    dialog->setObjectName("AboutWidget");
    dialog->resize(400, 260);
    dialog->setWindowTitle(QStringLiteral("关于我们"));
    auto* verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    auto* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    // Equal expanding spacers on both sides centre the title in the space left of the close
    // button.
    horizontalLayout->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    labelTitle = new QLabel(QStringLiteral("关于我们"), dialog);
    labelTitle->setObjectName("labelTitle");
    labelTitle->setAlignment(Qt::AlignCenter);
    labelTitle->setStyleSheet("QLabel { font-size: 20px; font-weight: bold; margin-top: 16px; }");
    horizontalLayout->addWidget(labelTitle);
    horizontalLayout->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    btnClose = new QToolButton(dialog);
    btnClose->setObjectName("btnClose");
    btnClose->setFixedSize(30, 30);
    btnClose->setStyleSheet(
        "QToolButton { border-image: url(:/images/icons/close.png); background: transparent; }"
        "QToolButton:pressed { border-image: url(:/images/icons/close_pressed.png); }"
        "QToolButton:hover { border-image: url(:/images/icons/close_hover.png); }");
    horizontalLayout->addWidget(btnClose);
    verticalLayout->addLayout(horizontalLayout);

    labelVersion = new QLabel(dialog);
    labelVersion->setObjectName("labelVersion");
    labelVersion->setAlignment(Qt::AlignCenter);
    labelVersion->setStyleSheet("QLabel { font-size: 15px; color: #333333; margin-top: 12px; }");
    verticalLayout->addWidget(labelVersion);

    // The notice names the product and the year only.
    labelCopyright = new QLabel(QStringLiteral("Copyright © 2026 Velaro云电脑"), dialog);
    labelCopyright->setObjectName("labelCopyright");
    labelCopyright->setAlignment(Qt::AlignCenter);
    labelCopyright->setStyleSheet("QLabel { font-size: 13px; color: #888888; margin-top: 18px; }");
    verticalLayout->addWidget(labelCopyright);

    labelQt = new QLabel(QStringLiteral("本软件基于 Qt 框架开发，遵循 Qt LGPL 协议。"), dialog);
    labelQt->setObjectName("labelQt");
    labelQt->setAlignment(Qt::AlignCenter);
    labelQt->setWordWrap(true);
    labelQt->setStyleSheet("QLabel { font-size: 12px; color: #666666; margin-top: 12px; margin-bottom: 16px; }");
    verticalLayout->addWidget(labelQt);
}

AboutWidget::AboutWidget(QWidget* parent) : QDialog(parent), m_form(new AboutWidgetForm) {
    // Comes before setupUi, whose style sheets refer to images under :/images.
    ensureImagesLoaded();
    m_form->setupUi(this);
    // Keeps the other default dialog flags, drops the help button and removes the system frame,
    // which is why the form brings its own close button.
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::FramelessWindowHint);
    connect(m_form->btnClose, &QToolButton::clicked, this, &QDialog::close);
    m_form->labelVersion->setText(
        QStringLiteral("版本号：v%1").arg(QString::fromStdString(AppConfig::instance().getFullVersion())));
}

// Frees just the struct of pointers; the widgets are children of the dialog and go with the
// QDialog base afterwards.
AboutWidget::~AboutWidget() { delete m_form; }

// The drag helper sees the event first, then the base class does its normal handling; move and
// release follow the same order.
void AboutWidget::mousePressEvent(QMouseEvent* event) {
    m_drag.press(*this, *event);
    QDialog::mousePressEvent(event);
}

void AboutWidget::mouseMoveEvent(QMouseEvent* event) {
    m_drag.move(*this, *event);
    QDialog::mouseMoveEvent(event);
}

void AboutWidget::mouseReleaseEvent(QMouseEvent* event) {
    m_drag.release(*event);
    QDialog::mouseReleaseEvent(event);
}
