/*
 * Builds the player's one window in two layouts that replace each other: the station picker (a
 * tree, PLAY and five exclusive option buttons) and a 330 x 50 playback strip whose status bar
 * holds a progress bar and notes. Switching layouts deletes one set of child widgets and builds
 * the other. Guarded pointers and nulled members then tell each method which layout is current, so
 * most calls meant for the other layout do nothing. The picker's items, selected place and checked
 * option are recorded, so leavePlaybackLayout can rebuild it as it was left. Every control carries
 * its identifier in a dynamic property, and presses and the close box reach the owner only as
 * signals.
 */
#include "shell/qt/main_window.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QCursor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QToolTip>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <utility>

namespace quenda::shell {
namespace {

const QColor TreeColour(112, 128, 144);
const QColor WindowColour(152, 128, 144);  // the tree colour with 40 more red

// Where one option button sits in the picker's top row, all at y 5 and 40 high, and what it shows.
struct OptionButton {
    int id;
    int x;
    int width;
    const char* text;
    const char* tooltip;
};

// The order is left to right and matches the options_ slots; enterPlaybackLayout deletes them by
// slot from 4 down to 0.
constexpr OptionButton Options[5] = {
    {Option26Id, 140, 55, "2.6", "Optical phono cartridge"},
    {Option108Id, 210, 65, "10.8", "Magnetic phono cartridge"},
    {Option215Id, 290, 65, "21.5", "Audiophile Headphones"},
    {Option431Id, 370, 65, "43.1", "Studio Headphones"},
    {Option861Id, 450, 65, "86.1", "Full range speaker"},
};

// One font shared by the tree, PLAY and every option button.
QFont controlFont()
{
    QFont font(QStringLiteral("Arial"), 15, QFont::Normal, false);
    font.setUnderline(false);
    font.setStyleStrategy(QFont::PreferQuality);
    return font;
}

// control() finds option buttons by this property, since their pointers alone carry no identifier.
void setId(QWidget* widget, int id) { widget->setProperty(ControlIdProperty, id); }

}  // namespace

// CustomizeWindowHint keeps only the hints listed, so the window has a title bar and a close box
// and nothing else.
MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setId(this, WindowId);
    setWindowTitle(QString::fromLatin1(WindowTitle));
    setFixedSize(527, 330);
    // screen() may be null, and then the window stays where Qt puts it.
    if (const QScreen* screen = this->screen()) move(screen->availableGeometry().topLeft());

    QPalette windowPalette = palette();
    windowPalette.setColor(QPalette::Window, WindowColour);
    setPalette(windowPalette);
    setAutoFillBackground(true);
    buildPicker();
}

// Runs from the constructor and again on each return from the strip, so it always creates fresh
// widgets and a fresh button group.
void MainWindow::buildPicker()
{
    const QFont font = controlFont();

    tree_ = new QTreeWidget(this);
    setId(tree_, TreeId);
    tree_->setGeometry(10, 50, 500, 250);
    tree_->setFont(font);
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setRootIsDecorated(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    // The classic style draws the lines between items and the boxed expand buttons.
    if (QStyle* classic = QStyleFactory::create(QStringLiteral("Windows"))) {
        // setStyle does not take ownership, so parenting the style to the tree deletes it with the
        // tree on each layout switch.
        classic->setParent(tree_);
        tree_->setStyle(classic);
    }
    QPalette treePalette = tree_->palette();
    treePalette.setColor(QPalette::Base, TreeColour);
    // The selection stays visible when the tree loses the focus.
    for (const auto role : {QPalette::Highlight, QPalette::HighlightedText})
        treePalette.setColor(QPalette::Inactive, role, treePalette.color(QPalette::Active, role));
    tree_->setPalette(treePalette);

    play_ = new QPushButton(QStringLiteral("PLAY"), this);
    setId(play_, PlayButtonId);
    play_->setGeometry(10, 5, 100, 40);
    play_->setFont(font);
    play_->setToolTip(QStringLiteral("Volume control 100% (maximum)"));
    connect(play_, &QPushButton::clicked, this, [this] { emit controlPressed(PlayButtonId); });

    // With exclusive on, checking one option unchecks the others; checkedId() is -1 until one is
    // checked.
    optionGroup_ = new QButtonGroup(this);
    optionGroup_->setExclusive(true);
    for (int i = 0; i < 5; ++i) {
        const OptionButton& button = Options[i];
        auto* option = new QRadioButton(QString::fromLatin1(button.text), this);
        setId(option, button.id);
        option->setGeometry(button.x, 5, button.width, 40);
        option->setFont(font);
        option->setToolTip(QString::fromLatin1(button.tooltip));
        optionGroup_->addButton(option, button.id);
        options_[i] = option;
    }
    // The group passes the clicked button's id, which is also its control identifier.
    connect(optionGroup_, &QButtonGroup::idClicked, this, &MainWindow::controlPressed);
}

MainWindow::~MainWindow() = default;

// The item is recorded in items_ only when the tree exists, so items appended while the strip
// shows are lost. A level other than 0 with no top-level item yet becomes top-level: ("A",0),
// ("b",1), ("c",1) gives A with children b and c, but a first ("b",1) stands alone.
void MainWindow::appendTreeItem(const QString& text, int level)
{
    if (!tree_) return;
    items_.append(Item{text, level});
    const int last = tree_->topLevelItemCount() - 1;
    if (level == 0 || last < 0) {
        tree_->addTopLevelItem(new QTreeWidgetItem(QStringList{text}));
    } else {
        tree_->topLevelItem(last)->addChild(new QTreeWidgetItem(QStringList{text}));
    }
}

QString MainWindow::selectedTreeText() const
{
    if (!tree_) return {};
    const auto selected = tree_->selectedItems();
    return selected.isEmpty() ? QString() : selected.front()->text(0);
}

// The id != -1 test stops a query for -1 from matching "nothing checked"; in the strip the group
// is null and the answer is false.
bool MainWindow::isOptionSelected(int id) const
{
    return optionGroup_ && optionGroup_->checkedId() == id && id != -1;
}

void MainWindow::enterPlaybackLayout(const QString& title)
{
    if (inPlaybackLayout()) return;
    // What the picker showed, for a return to it.
    keptOption_ = optionGroup_ ? optionGroup_->checkedId() : -1;
    // keptSelection_ is the selected item's place in pre-order, top-level items before their
    // children: with A holding b and c, then D, selecting c keeps 2.
    keptSelection_ = -1;
    if (tree_ && !tree_->selectedItems().isEmpty()) {
        int place = 0;
        for (QTreeWidgetItemIterator it(tree_); *it; ++it, ++place)
            if (*it == tree_->selectedItems().front()) keptSelection_ = place;
    }
    // play_, tree_ and options_ are QPointers and become null here; optionGroup_ is a plain
    // pointer, so it is nulled by hand.
    delete play_;
    for (int i = 4; i >= 0; --i) delete options_[i];  // "86.1" first, "2.6" last
    delete tree_;
    delete optionGroup_;
    optionGroup_ = nullptr;

    // Children are painted over an opaque background that Qt double-buffers,
    // so the strip repaints without flicker.
    const QPoint topLeft = pos();
    // pos() is read before the resize and restored after it, so the strip opens where the picker's
    // top-left corner was.
    setFixedSize(330, 50);
    move(topLeft);
    setWindowTitle(title);

    // A non-null statusBar_ is what inPlaybackLayout() reports, so it is set only once the picker
    // is gone.
    statusBar_ = new QStatusBar(this);
    setId(statusBar_, StatusBarId);
    statusBar_->setSizeGripEnabled(false);
    // One field over the whole width, drawn without a border.
    statusBar_->setStyleSheet(QStringLiteral("QStatusBar::item { border: none; }"));
    progress_ = new QProgressBar(statusBar_);
    progress_->setTextVisible(false);
    // Range 0 to 1 at 0 draws an empty bar until setProgress gives a real level.
    progress_->setRange(0, 1);
    progress_->setValue(0);
    statusBar_->addWidget(progress_, 1);
    const int height = statusBar_->sizeHint().height();
    // Pinned to the bottom edge: a hint height of 22 puts it at y 28 in the 50-high strip.
    statusBar_->setGeometry(0, 50 - height, 330, height);
    // Children created after the window was shown stay hidden until shown.
    statusBar_->show();
}

void MainWindow::leavePlaybackLayout()
{
    if (!inPlaybackLayout()) return;
    const QPoint topLeft = pos();
    // The progress bar and notes are children of the status bar and die with it, so only their
    // pointers are cleared.
    delete statusBar_;
    statusBar_ = nullptr;
    progress_ = nullptr;
    notes_.clear();
    setToolTip(QString());
    setFixedSize(527, 330);
    move(topLeft);
    setWindowTitle(QString::fromLatin1(WindowTitle));

    buildPicker();
    // items_ is emptied first because appendTreeItem records each item again; without this every
    // item would appear twice.
    const QList<Item> items = std::exchange(items_, {});
    for (const Item& item : items) appendTreeItem(item.text, item.level);
    int place = 0;
    for (QTreeWidgetItemIterator it(tree_); *it; ++it, ++place)
        if (place == keptSelection_) {
            tree_->setCurrentItem(*it);
            if (QTreeWidgetItem* parent = (*it)->parent()) parent->setExpanded(true);
        }
    // button(-1) returns null, so when no option was checked none is checked now.
    if (QAbstractButton* option = optionGroup_->button(keptOption_)) option->setChecked(true);
    // Made after the window was shown: shown now, in their creation order.
    for (QWidget* control : {static_cast<QWidget*>(tree_.data()), static_cast<QWidget*>(play_.data())})
        control->show();
    for (const auto& option : options_) option->show();
}

void MainWindow::setStripTitle(const QString& title)
{
    if (inPlaybackLayout()) setWindowTitle(title);
}

// Expects a level already fitted to int, such as barLevel gives; the range is set again on every
// call.
void MainWindow::setProgress(int value, int maximum)
{
    if (!progress_) return;
    progress_->setRange(0, maximum);
    progress_->setValue(value);
}

// Permanent widgets sit at the right end of the status bar, each new one after the last; in the
// picker this does nothing.
void MainWindow::addStripNote(const QString& text)
{
    if (!statusBar_) return;
    auto* note = new QLabel(text, statusBar_);
    statusBar_->addPermanentWidget(note);
    notes_.append(note);
}

// Removes every note with this text, not only the first; in the picker notes_ is empty, so the
// null status bar is never touched.
void MainWindow::removeStripNote(const QString& text)
{
    for (auto it = notes_.begin(); it != notes_.end();) {
        if ((*it)->text() == text) {
            statusBar_->removeWidget(*it);
            delete *it;
            it = notes_.erase(it);
        } else {
            ++it;
        }
    }
}

void MainWindow::showNowPlaying(const QString& title)
{
    // On the window, so that it shows over the status bar and progress bar too,
    // which have no tooltip of their own.
    setToolTip(title);
    // A tooltip already open would keep the old title until the pointer moves.
    if (QToolTip::isVisible() && underMouse()) QToolTip::showText(QCursor::pos(), title, this);
}

// Options are matched through their property, since a deleted option leaves a null slot and every
// id then yields nullptr.
QWidget* MainWindow::control(int id) const
{
    if (id == WindowId) return const_cast<MainWindow*>(this);
    if (id == StatusBarId) return statusBar_;
    if (id == TreeId) return tree_;
    if (id == PlayButtonId) return play_;
    for (const auto& option : options_)
        if (option && option->property(ControlIdProperty).toInt() == id) return option;
    return nullptr;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Ignoring the event keeps the window open; only the closeRequested receiver ends it.
    event->ignore();
    emit closeRequested();
}

}  // namespace quenda::shell
