#pragma once

#include <QFrame>
#include <QString>

class GameDetailWidget;
class GameLibraryWidget;
class GameListWidget;
class GameSearchResultWidget;
class MyGamesWidget;
class QStackedWidget;

// The catalogue frame below the title bar: one page stack for the catalogue's
// pages (0 home list, 1 game detail, 2 search results, 3 game library, 4 my
// games) and the slots through which the title bar and the game tiles switch
// them, with the request each switch sends, and where "back" from a game's
// detail leads. UI thread only.
class GameAreaWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameAreaWidget(QWidget* parent = nullptr);
    ~GameAreaWidget() override;

    void initView();
    // Called by the main window's shutdown and by the destructor.
    void unInit();

    QStackedWidget* pages() const { return m_stack; }
    GameListWidget* homePage() const { return m_home; }
    GameDetailWidget* detailPage() const { return m_detail; }
    GameSearchResultWidget* searchPage() const { return m_search; }
    GameLibraryWidget* libraryPage() const { return m_library; }
    MyGamesWidget* myGamesPage() const { return m_myGames; }
    // The frame of the main window while it lives (searches from the pop-up
    // and the hot lists land here); null before and after.
    static GameAreaWidget* current();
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
    GameListWidget* m_home = nullptr;
    GameDetailWidget* m_detail = nullptr;
    GameSearchResultWidget* m_search = nullptr;
    GameLibraryWidget* m_library = nullptr;
    MyGamesWidget* m_myGames = nullptr;
    // The last list page shown (0, 2, 3 or 4); "back" from a game's detail
    // returns to it.
    int m_lastPage = 0;
};
