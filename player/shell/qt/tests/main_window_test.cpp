// The window under Qt's offscreen platform: the picker as laid out, the
// switch to the playback strip and back, close requests, progress and notes.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QFontInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTreeWidget>

#include "shell/qt/main_window.h"
#include "qt_test_app.h"

namespace quenda::shell {
namespace {

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing::qtApp();
        window_ = std::make_unique<MainWindow>();
        window_->show();
    }

    std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, PickerHasTheFixedControls)
{
    struct Expected {
        int id;
        QRect geometry;
        const char* text;
        const char* tooltip;
    };
    const Expected controls[] = {
        {PlayButtonId, {10, 5, 100, 40}, "PLAY", "Volume control 100% (maximum)"},
        {Option26Id, {140, 5, 55, 40}, "2.6", "Optical phono cartridge"},
        {Option108Id, {210, 5, 65, 40}, "10.8", "Magnetic phono cartridge"},
        {Option215Id, {290, 5, 65, 40}, "21.5", "Audiophile Headphones"},
        {Option431Id, {370, 5, 65, 40}, "43.1", "Studio Headphones"},
        {Option861Id, {450, 5, 65, 40}, "86.1", "Full range speaker"},
        {TreeId, {10, 50, 500, 250}, nullptr, ""},
    };
    for (const auto& c : controls) {
        QWidget* w = window_->control(c.id);
        ASSERT_NE(w, nullptr) << c.id;
        EXPECT_EQ(w->property(ControlIdProperty).toInt(), c.id);
        EXPECT_EQ(w->geometry(), c.geometry) << c.id;
        EXPECT_EQ(w->toolTip().toStdString(), c.tooltip) << c.id;
        if (c.text) {
            EXPECT_EQ(qobject_cast<QAbstractButton*>(w)->text().toStdString(), c.text);
        }
        EXPECT_TRUE(w->isVisible()) << c.id;

        // Arial, or its metric-compatible stand-in, 15 points, plain, best quality.
        const QFont font = w->font();
        EXPECT_EQ(font.family(), "Arial");
        EXPECT_EQ(font.pointSize(), 15);
        EXPECT_EQ(font.weight(), QFont::Normal);
        EXPECT_FALSE(font.italic());
        EXPECT_FALSE(font.underline());
        EXPECT_EQ(font.styleStrategy() & QFont::PreferQuality, QFont::PreferQuality);
        const QString family = QFontInfo(font).family();
        EXPECT_TRUE(family == "Arial" || family == "Liberation Sans") << family.toStdString();
    }
    EXPECT_EQ(window_->property(ControlIdProperty).toInt(), WindowId);
    EXPECT_EQ(window_->control(StatusBarId), nullptr);
}

TEST_F(MainWindowTest, WindowIsAFixedToolWindowAtTheTopLeft)
{
    EXPECT_EQ(window_->windowTitle(), "Halvane Ostrel Vantle Quenda");
    EXPECT_EQ(window_->size(), QSize(527, 330));
    EXPECT_EQ(window_->minimumSize(), window_->maximumSize());
    const Qt::WindowFlags flags = window_->windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(window_->pos(), window_->screen()->availableGeometry().topLeft());

    EXPECT_EQ(window_->palette().color(QPalette::Window), QColor(152, 128, 144));
    EXPECT_TRUE(window_->autoFillBackground());
    auto* tree = qobject_cast<QTreeWidget*>(window_->control(TreeId));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->palette().color(QPalette::Base), QColor(112, 128, 144));
    EXPECT_TRUE(tree->rootIsDecorated());
    // The classic style is the one that draws lines between the items.
    EXPECT_EQ(tree->style()->name(), "windows");
    EXPECT_EQ(tree->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(tree->palette().color(QPalette::Inactive, QPalette::Highlight),
              tree->palette().color(QPalette::Active, QPalette::Highlight));
}

TEST_F(MainWindowTest, OptionsFormOneGroupWithNoneSelectedAtStart)
{
    const int ids[] = {Option26Id, Option108Id, Option215Id, Option431Id, Option861Id};
    for (int id : ids) EXPECT_FALSE(window_->isOptionSelected(id));
    EXPECT_FALSE(window_->isOptionSelected(-1));

    QSignalSpy pressed(window_.get(), &MainWindow::controlPressed);
    QTest::mouseClick(qobject_cast<QAbstractButton*>(window_->control(Option215Id)), Qt::LeftButton);
    QTest::mouseClick(qobject_cast<QAbstractButton*>(window_->control(Option861Id)), Qt::LeftButton);
    for (int id : ids) EXPECT_EQ(window_->isOptionSelected(id), id == Option861Id) << id;
    QTest::mouseClick(qobject_cast<QAbstractButton*>(window_->control(PlayButtonId)), Qt::LeftButton);
    ASSERT_EQ(pressed.count(), 3);
    EXPECT_EQ(pressed[0][0].toInt(), Option215Id);
    EXPECT_EQ(pressed[1][0].toInt(), Option861Id);
    EXPECT_EQ(pressed[2][0].toInt(), PlayButtonId);
}

TEST_F(MainWindowTest, TreeItemsAndSelection)
{
    window_->appendTreeItem("One", 0);
    window_->appendTreeItem("a.example - one", 1);
    window_->appendTreeItem("Two", 0);
    window_->appendTreeItem("b.example - ", 1);
    auto* tree = qobject_cast<QTreeWidget*>(window_->control(TreeId));
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->topLevelItem(1)->text(0), "Two");
    ASSERT_EQ(tree->topLevelItem(1)->childCount(), 1);
    EXPECT_EQ(tree->topLevelItem(1)->child(0)->text(0), "b.example - ");
    EXPECT_FALSE(tree->topLevelItem(0)->isExpanded());

    EXPECT_EQ(window_->selectedTreeText(), "");
    tree->setCurrentItem(tree->topLevelItem(0)->child(0));
    EXPECT_EQ(window_->selectedTreeText(), "a.example - one");
    tree->setCurrentItem(tree->topLevelItem(1));
    EXPECT_EQ(window_->selectedTreeText(), "Two");
}

TEST_F(MainWindowTest, PlaybackLayoutReplacesThePicker)
{
    window_->move(window_->pos() + QPoint(7, 9));
    const QPoint topLeft = window_->pos();
    window_->enterPlaybackLayout("WASAPI FP32 : One");

    for (int id : {TreeId, PlayButtonId, Option26Id, Option108Id, Option215Id, Option431Id, Option861Id})
        EXPECT_EQ(window_->control(id), nullptr) << id;
    EXPECT_TRUE(window_->findChildren<QAbstractButton*>().isEmpty());
    EXPECT_TRUE(window_->findChildren<QTreeWidget*>().isEmpty());

    EXPECT_EQ(window_->size(), QSize(330, 50));
    EXPECT_EQ(window_->minimumSize(), window_->maximumSize());
    EXPECT_EQ(window_->pos(), topLeft);
    EXPECT_EQ(window_->windowTitle(), "WASAPI FP32 : One");

    auto* status = qobject_cast<QStatusBar*>(window_->control(StatusBarId));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->property(ControlIdProperty).toInt(), StatusBarId);
    EXPECT_EQ(status->geometry().width(), 330);
    EXPECT_EQ(status->geometry().bottom(), 49);
    EXPECT_TRUE(status->isVisible());
    ASSERT_NE(window_->progressBar(), nullptr);
    QApplication::processEvents();
    // The one field spans the strip, less the status bar's own margins.
    EXPECT_GE(window_->progressBar()->width(), 300);
}

TEST_F(MainWindowTest, CloseBoxOnlyAsksAndTheWindowStays)
{
    QSignalSpy closing(window_.get(), &MainWindow::closeRequested);
    EXPECT_FALSE(window_->close());
    EXPECT_EQ(closing.count(), 1);
    EXPECT_TRUE(window_->isVisible());
}

TEST_F(MainWindowTest, ProgressAndNotesShowInTheStrip)
{
    window_->enterPlaybackLayout("x");
    window_->setProgress(10, 100);
    window_->addStripNote("Stream ended");
    window_->addStripNote("Output device lost");
    QApplication::processEvents();
    EXPECT_EQ(window_->progressBar()->value(), 10);
    EXPECT_EQ(window_->progressBar()->maximum(), 100);
    ASSERT_EQ(window_->stripNotes().size(), 2);
    EXPECT_EQ(window_->stripNotes()[0]->text(), "Stream ended");
    EXPECT_EQ(window_->stripNotes()[1]->text(), "Output device lost");
    for (QLabel* note : window_->stripNotes()) EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(window_->progressBar()->isVisible());

    // A note that comes and goes: only it goes, and the bar takes its room back.
    const int barWidth = window_->progressBar()->width();
    window_->addStripNote("Reconnecting");
    QApplication::processEvents();
    EXPECT_LT(window_->progressBar()->width(), barWidth);
    window_->removeStripNote("Reconnecting");
    window_->removeStripNote("Not shown");
    QApplication::processEvents();
    ASSERT_EQ(window_->stripNotes().size(), 2);
    EXPECT_EQ(window_->stripNotes()[1]->text(), "Output device lost");
    EXPECT_EQ(window_->control(StatusBarId)->findChildren<QLabel*>().size(), 2);
    EXPECT_EQ(window_->progressBar()->width(), barWidth);
    // A note taken away again (the device is back); the title renamed.
    window_->removeStripNote("Output device lost");
    ASSERT_EQ(window_->stripNotes().size(), 1);
    EXPECT_EQ(window_->stripNotes()[0]->text(), "Stream ended");
    EXPECT_EQ(window_->findChildren<QLabel*>().size(), 1);
    window_->setStripTitle("WASAPI INT24 : x");
    EXPECT_EQ(window_->windowTitle(), "WASAPI INT24 : x");
}

// A PLAY whose output cannot be opened brings the picker back as it was left:
// the same place and size, its title, its items with the same one selected,
// the same option, and every control shown and working.
TEST_F(MainWindowTest, PickerComesBackAsItWasLeft)
{
    window_->appendTreeItem("One", 0);
    window_->appendTreeItem("a.example - one", 1);
    window_->appendTreeItem("Two", 0);
    window_->appendTreeItem("b.example - two", 1);
    auto* tree = qobject_cast<QTreeWidget*>(window_->control(TreeId));
    tree->setCurrentItem(tree->topLevelItem(1)->child(0));
    qobject_cast<QRadioButton*>(window_->control(Option215Id))->click();
    window_->move(window_->pos() + QPoint(7, 9));
    const QPoint topLeft = window_->pos();
    window_->enterPlaybackLayout("WASAPI FP32 : Two");
    window_->addStripNote("Output device lost");
    window_->setToolTip("a title");

    window_->leavePlaybackLayout();
    QApplication::processEvents();
    EXPECT_FALSE(window_->inPlaybackLayout());
    EXPECT_EQ(window_->control(StatusBarId), nullptr);
    EXPECT_TRUE(window_->findChildren<QStatusBar*>().isEmpty());
    EXPECT_TRUE(window_->stripNotes().isEmpty());
    EXPECT_EQ(window_->size(), QSize(527, 330));
    EXPECT_EQ(window_->pos(), topLeft);
    EXPECT_EQ(window_->windowTitle(), "Halvane Ostrel Vantle Quenda");
    EXPECT_TRUE(window_->toolTip().isEmpty());
    tree = qobject_cast<QTreeWidget*>(window_->control(TreeId));
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->childCount(), 1);
    EXPECT_EQ(window_->selectedTreeText(), "b.example - two");
    EXPECT_TRUE(window_->isOptionSelected(Option215Id));
    for (int id : {TreeId, PlayButtonId, Option26Id, Option108Id, Option215Id, Option431Id, Option861Id}) {
        ASSERT_NE(window_->control(id), nullptr) << id;
        EXPECT_TRUE(window_->control(id)->isVisible()) << id;
    }
    EXPECT_EQ(window_->control(PlayButtonId)->geometry(), QRect(10, 5, 100, 40));
    QSignalSpy pressed(window_.get(), &MainWindow::controlPressed);
    qobject_cast<QPushButton*>(window_->control(PlayButtonId))->click();
    qobject_cast<QRadioButton*>(window_->control(Option26Id))->click();
    EXPECT_EQ(pressed.count(), 2);
    EXPECT_TRUE(window_->isOptionSelected(Option26Id));
    EXPECT_FALSE(window_->isOptionSelected(Option215Id));

    // And it goes again at the next PLAY.
    window_->enterPlaybackLayout("WASAPI FP32 : Two");
    EXPECT_EQ(window_->control(TreeId), nullptr);
    EXPECT_EQ(window_->size(), QSize(330, 50));
}

}  // namespace
}  // namespace quenda::shell
