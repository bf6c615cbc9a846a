#pragma once

#include <QFrame>
#include <QString>

#include <cstdint>
#include <functional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

// The strip across the top of the main window: logo, the three page tabs, the
// search box, the account corner (logged-in card with id and VIP badge, or
// the login button) and the window's minimise and close buttons. It follows
// the login state through SignBridge and the VIP answer of the request
// object. UI thread only.
class TopWidget : public QFrame {
    Q_OBJECT
public:
    // Tab indexes, in the order the tabs sit in the bar.
    enum Tab { TabRecommand = 0, TabGameLibrary = 1, TabMyGames = 2 };

    explicit TopWidget(QWidget* parent = nullptr);
    ~TopWidget() override;

    // Copies the login data of the data store and shows the matching card.
    void refreshLoginState();
    // Shows the user id on the logged-in card. The full 64-bit id: the low 32
    // bits alone would disagree with the id the user card and tray show.
    void setUserId(int64_t id);
    // Shows the badge while is_vip is 1 and vip_expire_time has not passed.
    void updateVipBadge();
    // Opens the user card under the logged-in card.
    void showLoginTipWidget();
    // Creates the search pop-up on first use: a frameless tool window owned
    // by the bar that never takes focus from the search edit.
    void ensureTipSearchWidget();
    // The selected-tab look (underline and label weights) of one tab. The
    // catalogue frame uses it when it opens my games itself.
    void selectTab(Tab tab);
    // Puts a keyword the catalogue searched for (a history or hot-search
    // entry) into the search edit, so the box names what the results show.
    // The edit's text is left alone when it already reads so, trimmed; no
    // pop-up opens for it.
    void showSearchedKeyword(const QString& keyword);

    // Where the VIP check reads the current time (seconds since 1970, UTC);
    // tests pin it to a second. Null restores the system clock.
    static void setClockForTest(std::function<int64_t()> nowSeconds);

    QLineEdit* searchEdit() const { return m_searchEdit; }
    QWidget* tipSearchWidget() const { return m_tipSearch; }
    QWidget* loginTipWidget() const { return m_loginTip; }

signals:
    void recommand_clicked();
    void gamelibray_clicked();
    void mygames_clicked();
    void search_return_pressed(QString keyword);
    void search_edit_focused();
    void search_keyword_changed(QString keyword);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void initView();
    QFrame* buildTabArea();
    QFrame* buildSearchBox();
    QFrame* buildLoggedInCard();
    QFrame* buildLoginCard();
    void onTabClicked(Tab tab);
    void onSearch();
    // Puts the pop-up under the search box, its top-left at the box's
    // bottom-left on the screen.
    void placeTipSearchWidget();
    void showTipSearchWidget();
    // The pop-up's first page with the history as it is now and a fresh
    // request for the hot-search list.
    void fillTipSearchWidget();

    QLabel* m_idLabel = nullptr;
    QLabel* m_vipBadge = nullptr;
    QHBoxLayout* m_accountLayout = nullptr;
    QFrame* m_loggedInCard = nullptr;
    QFrame* m_loginCard = nullptr;
    QFrame* m_searchBox = nullptr;
    QLineEdit* m_searchEdit = nullptr;
    bool m_showingSearchedKeyword = false;  // set while showSearchedKeyword writes the edit
    QHBoxLayout* m_mainLayout = nullptr;
    // Both windows of their own, made on first use and kept: the search
    // pop-up is the bar's child (deleted with it), the user card has no
    // parent and the destructor deletes it.
    QWidget* m_tipSearch = nullptr;
    QWidget* m_loginTip = nullptr;
    QPushButton* m_tabs[3] = {nullptr, nullptr, nullptr};
    QFrame* m_underlines[3] = {nullptr, nullptr, nullptr};
};
