#pragma once

#include <QStringList>
#include <QWidget>

class QListWidget;
class QPushButton;

// The in-game panel's list of the running game's cloud saves: load the
// selected save into the remote game, or make a save now. Line i is entry i
// of DataService::archiveList as it was when the panel filled the list.
//
// Owned by the in-game panel (its parent). UI thread only.
class SaveListWidget : public QWidget {
    Q_OBJECT
public:
    explicit SaveListWidget(QWidget* parent);

    // Clears the list, adds the lines in order, disables the use button.
    void setItems(const QStringList& lines);

    QListWidget* listWidget() const { return m_listWidget; }
    QPushButton* useButton() const { return m_useBtn; }
    QPushButton* manualSaveButton() const { return m_manualSaveBtn; }
    QPushButton* closeButton() const { return m_closeBtn; }

public slots:
    void onCloseClicked();
    void onSelectionChanged();
    void onUseSaveClicked();
    void onManualSaveClicked();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QListWidget* m_listWidget = nullptr;
    QPushButton* m_closeBtn = nullptr;
    QPushButton* m_useBtn = nullptr;
    QPushButton* m_manualSaveBtn = nullptr;
};
