#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QSize>

#include <cstdint>
#include <random>

#include "http_biz/parsedata.h"
#include "http_biz/result_records.h"

class GamePlayManager;
class GameQueueWidget;
class GameStopedEvent;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTextEdit;
class QTimer;
class QToolButton;
class SignalService;
class WebImageWidget;

// Periods of the page's two timers. The defaults are the production values
// (a test pins them); tests shorten them so an install does not take 8 s.
struct DetailTimings {
    int installTickMs = 1300;
    int saveRefreshMs = 1000;
};
DetailTimings& detailTimings();

// The signalling service and game session manager the start flow talks to.
// Null members mean the process-wide instances; tests install their own (a
// service logged in on a stand-in proxy) before the page is used.
struct DetailStartServices {
    SignalService* signal = nullptr;
    GamePlayManager* manager = nullptr;
};
void setDetailStartServices(DetailStartServices services);

// The page of one game inside the catalogue frame (page 1 of its stack): the
// game's pictures and screenshot strip, name, evaluation, introduction and
// labels, the cloud machine's configuration, the cloud-save state, and the
// one button through which the user installs the game to the cloud PC or
// starts it. The start is gated on a signed-in user, an installed game, a
// working signalling link and no cloud-save upload in progress; then the game
// goes to the game session manager.
//
// UI thread only: the request object's answers, the event bus's
// GameStopedEvent and both timers all arrive there. No lock.
class GameDetailWidget : public QFrame {
    Q_OBJECT
public:
    explicit GameDetailWidget(QWidget* parent = nullptr);
    ~GameDetailWidget() override;

    // What the frame does before it requests a game's detail: hide the page,
    // scroll it back to its top, stop the save refresh, remember the game
    // and rewind the strip. The detail answer shows the page again.
    void prepareForGame(int gameId);
    // Seeds the install's random step (the constructor seeds it from the clock).
    void seedInstallRandom(uint32_t seed) { m_random.seed(seed); }

    int gameId() const { return m_gameId; }
    bool installed() const { return m_installed; }
    bool pendingStartGame() const { return m_pendingStartGame; }
    int previewStart() const { return m_previewStart; }
    int perPage() const { return m_perPage; }
    int stripWidth() const { return m_stripWidth; }
    QSize contentSize() const { return m_contentSize; }
    const RESULT_GAMES_DETAIL& detail() const { return m_detail; }
    QPushButton* backButton() const { return m_back; }
    QPushButton* startButton() const { return m_start; }
    QProgressBar* installProgress() const { return m_installProgress; }
    QLabel* installText() const { return m_installText; }
    QLabel* tagPicture() const { return m_tag; }
    QLabel* archiveIcon() const { return m_archiveIcon; }
    QLabel* archiveText() const { return m_archiveText; }
    QLabel* nameLabel() const { return m_name; }
    QLabel* evaluationLabel() const { return m_evaluation; }
    QTextEdit* summaryText() const { return m_summary; }
    QLabel* configValue(int row) const { return row >= 0 && row < 4 ? m_configValues[row] : nullptr; }
    WebImageWidget* bigPicture() const { return m_bigPicture; }
    WebImageWidget* icon() const { return m_icon; }
    QList<WebImageWidget*> thumbnails() const { return m_thumbs; }
    QToolButton* leftArrow() const { return m_leftArrow; }
    QToolButton* rightArrow() const { return m_rightArrow; }
    QFrame* leftFrame() const { return m_leftFrame; }
    QFrame* thumbnailFrame() const { return m_thumbFrame; }
    QFrame* tagsRow() const { return m_tagsRow; }
    QScrollArea* scrollArea() const { return m_scroll; }
    // The start button's row (a child of the page): over its place in the
    // right frame, or in the strip the page keeps free below its scrolled
    // area while that place is out of view.
    QFrame* actionRow() const { return m_actionRow; }
    QStackedWidget* innerStack() const { return m_innerStack; }
    QTimer* saveInfoTimer() const { return m_saveInfoTimer; }

signals:
    void sigBack();

public slots:
    void on_sigGetGamesDetailFinished();
    void on_sigGetConfigFinished();
    void on_sigGetGameInstallListFinished();
    void on_sigQueryGameSaveInfoFinished();
    void on_sigShowGameDetail();
    void on_sigExiteQueue();
    bool onGameStopedEvent(GameStopedEvent* event);
    void onStartButtonClicked();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildView();
    void buildLeftFrame();
    void buildRightFrame(QWidget* column);
    void updateTags();
    void updateConfigLabels();
    void applyInstallState();
    void showPreviewPage(int start);
    void selectScreenshot(int index);
    // Connects the queue dialog's cancel to this page: when the page is
    // built, shown and about to start a game, so a UI service installed
    // after the page was built still gets its cancel wired. Once per dialog.
    void wireQueueCancel();
    void doRunGame();
    void onInstallTick(QTimer* timer);
    void updateArchiveStatus();
    void setStartStyle(bool installed);
    void placeActionRow();
    // The page's game: the id of the last detail answer.
    int shownGameId() const { return m_detail.data.id; }
    static bool isInstalled(int gameId);

    int m_gameId = 0;
    RESULT_GAMES_DETAIL m_detail;
    RESULT_CONFIGS m_configs;
    RESULT_GAME_SAVE_INFO m_saveInfo;
    bool m_installed = false;
    bool m_archiveRowShown = false;
    bool m_pendingStartGame = false;
    int m_previewStart = 0;
    int m_perPage = 5;
    int m_thumbWidth = 162;
    int m_stripBaseWidth = 842;
    int m_stripWidth = 842;
    QSize m_baseSize{1422, 944};
    QSize m_contentSize{1422, 944};
    QSize m_currentSize;
    bool m_firstResize = true;
    int m_leftBaseWidth = 980;
    QSize m_bigBaseSize{922, 516};
    // The game an install runs for, taken when it starts: the page may show
    // another game by the time the last tick comes, and that one must be
    // neither installed nor recorded. 0 while no install runs.
    int m_installGameId = 0;
    std::mt19937 m_random;

    QScrollArea* m_scroll = nullptr;
    QStackedWidget* m_innerStack = nullptr;
    QFrame* m_content = nullptr;
    QFrame* m_leftFrame = nullptr;
    QFrame* m_rightFrame = nullptr;
    QPushButton* m_back = nullptr;
    WebImageWidget* m_bigPicture = nullptr;
    QFrame* m_stripContainer = nullptr;
    QHBoxLayout* m_stripLayout = nullptr;
    QFrame* m_thumbFrame = nullptr;
    QList<WebImageWidget*> m_thumbs;
    QToolButton* m_leftArrow = nullptr;
    QToolButton* m_rightArrow = nullptr;
    WebImageWidget* m_icon = nullptr;
    QLabel* m_tag = nullptr;
    QLabel* m_name = nullptr;
    QLabel* m_evaluation = nullptr;
    QLabel* m_archiveIcon = nullptr;
    QLabel* m_archiveText = nullptr;
    QTextEdit* m_summary = nullptr;
    QLabel* m_configValues[4] = {nullptr, nullptr, nullptr, nullptr};
    QFrame* m_actionRow = nullptr;
    bool m_actionRowFloating = false;
    QPushButton* m_start = nullptr;
    QProgressBar* m_installProgress = nullptr;
    QLabel* m_installText = nullptr;
    QFrame* m_tagsRow = nullptr;
    QTimer* m_saveInfoTimer = nullptr;
    QPointer<GameQueueWidget> m_queue;  // the dialog whose cancel is wired
};
