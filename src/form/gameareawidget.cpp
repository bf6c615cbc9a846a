#include "form/gameareawidget.h"

#include <glog/logging.h>

#include <QStackedWidget>
#include <QVBoxLayout>

#include "form/images.h"

namespace {

void notWired(const char* slot) { LOG(WARNING) << "GameAreaWidget::" << slot << " is not available yet"; }

// One warning per slot for the life of the process, not one per click.
#define VL_NOT_WIRED_ONCE(slot)          \
    do {                                 \
        static bool warned = false;      \
        if (!warned) {                   \
            warned = true;               \
            notWired(slot);              \
        }                                \
    } while (0)

}  // namespace

GameAreaWidget::GameAreaWidget(QWidget* parent) : QFrame(parent) { ensureImagesLoaded(); }

GameAreaWidget::~GameAreaWidget() {
    LOG(INFO) << "GameAreaWidget destructor called";
    unInit();
    // The stack and its pages go with their Qt parent.
    m_stack = nullptr;
    LOG(INFO) << "GameAreaWidget destructor completed";
}

void GameAreaWidget::initView() {
    setObjectName("GameAreaWidget");
    setStyleSheet("#GameAreaWidget{border-image: url(:/images/img_home_bg2.png);} QFrame{background: transparent;}");
    m_stack = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_stack);
}

void GameAreaWidget::unInit() {
    LOG(INFO) << "GameAreaWidget::unInit() called";
    m_lastPage = 0;
    LOG(INFO) << "GameAreaWidget::unInit() completed";
}

void GameAreaWidget::paintEvent(QPaintEvent* event) { QFrame::paintEvent(event); }

void GameAreaWidget::on_btn_recommand_clicked() { VL_NOT_WIRED_ONCE("on_btn_recommand_clicked"); }

void GameAreaWidget::on_btn_gamelibrary_clicked() { VL_NOT_WIRED_ONCE("on_btn_gamelibrary_clicked"); }

void GameAreaWidget::on_btn_mygames_clicked() { VL_NOT_WIRED_ONCE("on_btn_mygames_clicked"); }

void GameAreaWidget::on_search_return_pressed(QString) { VL_NOT_WIRED_ONCE("on_search_return_pressed"); }

void GameAreaWidget::on_game_item_clicked(int) { VL_NOT_WIRED_ONCE("on_game_item_clicked"); }

void GameAreaWidget::on_game_detail_sigBack() { VL_NOT_WIRED_ONCE("on_game_detail_sigBack"); }
