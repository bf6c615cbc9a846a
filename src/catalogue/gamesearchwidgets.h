// The two faces of catalogue search: the pop-up under the title bar's search
// box (recent keywords above the hot-search ranking; an associate page that
// nothing fills) and the result page with its cards. UI thread only.
#pragma once

#include <QFrame>
#include <QList>
#include <QWidget>

#include "http_biz/parsedata.h"

class GameHotSearchWidget;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTextEdit;
class QToolButton;
class WebImageWidget;

// Searches the catalogue for a history or hot-search entry's text. In the
// title bar's pop-up the click also hides the pop-up: it keeps no focus of
// its own, so nothing else would, and it would cover the results asked for.
// Beside the results there is nothing to hide.
void searchFromEntry(QPushButton* entry);

class GameSearchHistorySubWidget : public QWidget {
    Q_OBJECT
public:
    explicit GameSearchHistorySubWidget(QWidget* parent = nullptr);
    void initView();
    void updateHistory();
    QWidget* buttonContainer() const { return m_container; }
    QPushButton* clearButton() const { return m_clear; }

private:
    QPushButton* m_clear = nullptr;
    QWidget* m_container = nullptr;
};

class GameSearchHistoryWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameSearchHistoryWidget(QWidget* parent = nullptr);
    GameSearchHistorySubWidget* history() const { return m_history; }
    GameHotSearchWidget* hot() const { return m_hot; }

private:
    GameSearchHistorySubWidget* m_history = nullptr;
    GameHotSearchWidget* m_hot = nullptr;
};

class GameSearchAssociateWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameSearchAssociateWidget(QWidget* parent = nullptr);
};

class GameTipSearchWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameTipSearchWidget(QWidget* parent = nullptr);
    void initView();
    QStackedWidget* stack() const { return m_stack; }
    GameSearchHistoryWidget* historyPage() const { return m_historyPage; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Shown as a window of its own at a fractional scale, its window can be
    // a pixel wider (or taller) than Qt paints: Qt scales the window's size
    // by the exact factor but paints through a ratio cut to 1/65536 (430
    // pixels at 1.00117 make a 431-pixel window with 430 painted). That
    // last column of the window's image, never painted, showed black; this
    // paints it in the border's colour after each painting.
    void paintUnpaintedEdges();

    QStackedWidget* m_stack = nullptr;
    GameSearchHistoryWidget* m_historyPage = nullptr;
    GameSearchAssociateWidget* m_associatePage = nullptr;
    bool m_edgesQueued = false;
};

class GameSearchResultItemWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameSearchResultItemWidget(QWidget* parent = nullptr);
    void initView();
    void setGame(const RESULT_GAME_LIST_ITEM& game) { m_game = game; }
    void initLabels();
    WebImageWidget* cover() const { return m_cover; }
    QLabel* titleLabel() const { return m_title; }
    QTextEdit* description() const { return m_description; }
    QFrame* labelRow() const { return m_labelRow; }
    QPushButton* detailsButton() const { return m_details; }
    // The design's width: a card is as wide as its column up to this.
    static constexpr int kDesignWidth = 882;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    // Lays the texts and 查看详情 out along the card's width.
    void resizeEvent(QResizeEvent* event) override;

private:
    void open();

    RESULT_GAME_LIST_ITEM m_game;
    WebImageWidget* m_cover = nullptr;
    QLabel* m_title = nullptr;
    QTextEdit* m_description = nullptr;
    QFrame* m_labelRow = nullptr;
    QHBoxLayout* m_labelLayout = nullptr;
    QPushButton* m_details = nullptr;
    QToolButton* m_arrow = nullptr;
};

class GameSearchResultWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameSearchResultWidget(QWidget* parent = nullptr);
    void initView();
    void showResults();

    QString keyword;

    QLabel* countLabel() const { return m_countLabel; }
    QFrame* leftColumn() const { return m_left; }
    QFrame* listContainer() const { return m_container; }
    GameHotSearchWidget* hot() const { return m_hot; }
    QList<GameSearchResultItemWidget*> cards() const;

public slots:
    void on_sigGamesSearchFinished();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QFrame* m_left = nullptr;
    QFrame* m_right = nullptr;
    GameHotSearchWidget* m_hot = nullptr;
    QScrollArea* m_scrollArea = nullptr;
    QFrame* m_container = nullptr;
    QHBoxLayout* m_titleRow = nullptr;
    QLabel* m_countLabel = nullptr;
};
