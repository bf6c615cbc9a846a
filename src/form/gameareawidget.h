#pragma once

#include <QFrame>
#include <QString>

class QStackedWidget;

// The catalogue frame below the title bar: one page stack for the catalogue's
// pages (home list, game detail, search results, game library, my games) and
// the slots through which the title bar and the game tiles switch them. The
// pages and what each switch requests come with the catalogue; until then the
// stack is empty and each slot logs once that it is not wired. UI thread only.
class GameAreaWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameAreaWidget(QWidget* parent = nullptr);
    ~GameAreaWidget() override;

    void initView();
    // Called by the main window's shutdown and by the destructor.
    void unInit();

    QStackedWidget* pages() const { return m_stack; }
    int lastPage() const { return m_lastPage; }

public slots:
    void on_btn_recommand_clicked();
    void on_btn_gamelibrary_clicked();
    void on_btn_mygames_clicked();
    void on_search_return_pressed(QString keyword);
    void on_game_item_clicked(int game_id);
    void on_game_detail_sigBack();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStackedWidget* m_stack = nullptr;
    // The last list page shown (0, 2, 3 or 4); "back" from a game's detail
    // returns to it.
    int m_lastPage = 0;
};
