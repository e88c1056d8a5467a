// The player's one window on Qt: the station picker, then the playback strip.
#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "shell/face.h"

class QButtonGroup;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QTreeWidget;

namespace quenda::shell {

// Name of the dynamic property that carries a control's identifier.
inline constexpr const char* ControlIdProperty = "controlId";

class MainWindow : public QWidget {
    Q_OBJECT

public:
    // Builds the picker layout and places the window at the top-left corner of
    // the screen's free area. Not shown yet.
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Level 0 appends a top-level item, level 1 a child of the last top-level item.
    void appendTreeItem(const QString& text, int level);
    // The selected tree item's text, empty when nothing is selected.
    QString selectedTreeText() const;
    // Whether the option button with this identifier is the selected one.
    bool isOptionSelected(int id) const;

    // Tears the picker down and shows the playback strip: inner size 330 x 50
    // at the same place, the given title, a status bar with a progress bar.
    void enterPlaybackLayout(const QString& title);
    // Tears the strip down and builds the picker again as it was left: its
    // items, the selected item and option, the title and size, same place.
    void leavePlaybackLayout();
    bool inPlaybackLayout() const { return statusBar_ != nullptr; }
    void setStripTitle(const QString& title);

    // Shows `value` of `maximum` in the progress bar.
    void setProgress(int value, int maximum);
    // A note beside the progress bar, after any shown before.
    void addStripNote(const QString& text);
    // Takes the notes with this text away again.
    void removeStripNote(const QString& text);
    // The title heard now, as the strip's tooltip; its window title and status
    // bar stay as they are.
    void showNowPlaying(const QString& title);

    // The control with this identifier, or nullptr once it has been destroyed.
    QWidget* control(int id) const;
    QProgressBar* progressBar() const { return progress_; }
    // The notes beside the progress bar, in the order they were added.
    QList<QLabel*> stripNotes() const { return notes_; }

signals:
    // A control was pressed (PLAY or an option button).
    void controlPressed(int id);
    // The close box was used. The window stays open: the receiver decides.
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The tree, PLAY and the options, with their font, colours and tooltips.
    void buildPicker();

    struct Item {
        QString text;
        int level;
    };
    // Every item appended, kept for a return to the picker; the selected
    // one's place among them and the option checked when the picker went.
    QList<Item> items_;
    int keptSelection_ = -1;
    int keptOption_ = -1;
    QPointer<QTreeWidget> tree_;
    QPointer<QPushButton> play_;
    QPointer<QRadioButton> options_[5];
    QButtonGroup* optionGroup_ = nullptr;
    QStatusBar* statusBar_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QList<QLabel*> notes_;
};

}  // namespace quenda::shell
