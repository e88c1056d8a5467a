// The Win32 face as Windows itself reports it (under Wine, on an X server of
// the test's own): the picker's controls with their identifiers, classes,
// styles, texts, tooltips, places, font and colours; the strip; texts from
// playlists through UTF-16 controls; presses, close requests and the tick;
// and the boxes, read and dismissed by a second thread as a user would.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/display_text.h"
#include "shell/exits.h"
#include "shell/face.h"
#include "shell/playback_control.h"
#include "shell/win32/main_window.h"
#include "shell/win32/text.h"
#include "shell/win32/win32_face.h"

namespace quenda::shell::win32 {
namespace {

// Serves this thread's messages for `milliseconds`, or until `done`.
bool pumpUntil(const std::function<bool()>& done, int milliseconds = 3000)
{
    // The deadline is fixed once, so the whole wait is bounded by `milliseconds` however many
    // messages arrive. `done` is checked after each batch is drained, so a condition met by a
    // message just dispatched is seen before the deadline test. The result is false only when the
    // deadline passes with `done` still false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        MSG message;
        // Drains every queued message for this thread. Window procedures, timers and posted
        // requests of the face run here and only here, so the face's events reach `events_` only
        // while a test pumps.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // With no handles and QS_ALLINPUT, this sleeps up to 10 ms but wakes as soon as any input
        // or message arrives, so the loop reacts quickly without spinning.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}
void pump(int milliseconds)
{
    // `done` is never true, so this always serves messages for the full time; tests use it to let
    // layout and creation messages settle.
    pumpUntil([] { return false; }, milliseconds);
}

std::wstring windowText(HWND window)
{
    // GetWindowTextLengthW does not count the terminator, hence the extra slot. The string is then
    // cut to the count actually copied, so no trailing null remains: for "PLAY" the buffer is 5,
    // the copy returns 4 and the result is "PLAY".
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring className(HWND window)
{
    wchar_t name[256] = {};
    // Names are cut to 255 characters, enough for the class names compared here.
    GetClassNameW(window, name, 256);
    return name;
}

// A control's rectangle in its parent's client coordinates.
RECT placeOf(HWND control)
{
    RECT rect{};
    GetWindowRect(control, &rect);
    // The RECT is read as its two POINTs, top-left and bottom-right, and mapped from screen
    // coordinates (nullptr) to the parent's client area. For example, a control at screen (100,
    // 200) under a client origin at screen (90, 170) becomes (10, 30).
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

SIZE clientSize(HWND window)
{
    RECT rect{};
    GetClientRect(window, &rect);
    // A client rectangle always starts at (0, 0), so right and bottom are the width and height.
    return SIZE{rect.right, rect.bottom};
}

std::wstring tooltipText(HWND tooltips, HWND owner, HWND control)
{
    wchar_t text[1024] = {};
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = owner;
    // The tool is looked up by the pair of owner window and the control's handle as its id. The
    // buffer starts zeroed, so if nothing is written the result is an empty string.
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = text;
    SendMessageW(tooltips, TTM_GETTEXTW, 1024, reinterpret_cast<LPARAM>(&tool));
    return text;
}

// Records each callback in the order it arrives, repeats included, so tests can compare the exact
// sequence of presses.
struct RecordingEvents : FaceEvents {
    void controlPressed(int id) override { pressed.push_back(id); }
    void closeRequested() override { ++closes; }
    void tick() override { ++ticks; }
    std::vector<int> pressed;
    int closes = 0;
    int ticks = 0;
};

class Win32FaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registers the control classes the face creates: tree, status bar, tooltips and progress
        // bar. This must happen before the picker creates them.
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_TREEVIEW_CLASSES | ICC_BAR_CLASSES |
                                                           ICC_PROGRESS_CLASS};
        InitCommonControlsEx(&controls);
        // Events are attached before the picker opens, so anything raised while it is created is
        // recorded.
        face_.setEvents(&events_);
        // If the picker cannot open, the test stops here rather than failing later on null
        // handles.
        ASSERT_TRUE(face_.openPicker());
        pump(50);
    }

    HWND window() { return face_.window()->handle(); }
    // GetDlgItem gives nullptr when no child has the id, which tests use to prove that a control
    // is gone.
    HWND control(int id) { return GetDlgItem(window(), id); }
    // The design's pixels (at 96 dpi) on the window's monitor.
    int px(int designPixels) { return MulDiv(designPixels, static_cast<int>(GetDpiForWindow(window())), 96); }

    // The face is built with this executable's instance, the module whose resources hold the icon,
    // manifest and version information.
    Win32Face face_{GetModuleHandleW(nullptr)};
    RecordingEvents events_;
};

// The manifest makes the program aware of each monitor's resolution: it is
// told the desktop's own (QUENDA_EXPECTED_DPI, 96 unless the test's desktop
// is set otherwise) and draws at it, rather than being stretched.
TEST_F(Win32FaceTest, DrawsAtTheMonitorsResolution)
{
    const char* expected = std::getenv("QUENDA_EXPECTED_DPI");
    // An unset variable means 96. std::atoi gives 0 for text that is not a number, and the
    // comparison then fails.
    const UINT dpi = expected ? static_cast<UINT>(std::atoi(expected)) : 96;
    EXPECT_EQ(GetDpiForWindow(window()), dpi);
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
    // `scaled` must round as MulDiv does: at 120 dpi, 527 × 120 / 96 = 658.75 becomes 659.
    EXPECT_EQ(face_.window()->scaled(527), MulDiv(527, static_cast<int>(dpi), 96));
}

TEST_F(Win32FaceTest, WindowIsAFixedToolWindowAtTheTopLeft)
{
    EXPECT_EQ(windowText(window()), L"Halvane Ostrel Vantle Quenda");
    const SIZE client = clientSize(window());
    // The picker's client area is 527 × 330 design pixels. At 144 dpi px(527) is 790.5, which
    // MulDiv rounds to 791.
    EXPECT_EQ(client.cx, px(527));
    EXPECT_EQ(client.cy, px(330));
    EXPECT_TRUE(IsWindowVisible(window()));
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window(), GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window(), GWL_EXSTYLE));
    EXPECT_TRUE(style & WS_POPUP);
    EXPECT_EQ(style & WS_CAPTION, static_cast<DWORD>(WS_CAPTION));
    EXPECT_TRUE(style & WS_SYSMENU);
    // No sizing frame and no minimize or maximize box, so the user cannot change the window's
    // fixed size.
    EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
    EXPECT_TRUE(exStyle & WS_EX_TOOLWINDOW);
    RECT outer{};
    GetWindowRect(window(), &outer);
    EXPECT_EQ(outer.left, 0);
    EXPECT_EQ(outer.top, 0);

    // The window's colour, the tree's colour.
    LOGBRUSH brush{};
    // GetObjectW returns 0 if the class background is not a real brush, so the assert also proves
    // a brush exists before its colour is compared.
    ASSERT_NE(GetObjectW(reinterpret_cast<HBRUSH>(GetClassLongPtrW(window(), GCLP_HBRBACKGROUND)), sizeof brush, &brush), 0);
    EXPECT_EQ(brush.lbColor, RGB(152, 128, 144));
    HWND tree = control(TreeId);
    // TVM_GETBKCOLOR returns the tree's COLORREF. It differs from the window's only in red, 112
    // against 152.
    EXPECT_EQ(static_cast<COLORREF>(SendMessageW(tree, TVM_GETBKCOLOR, 0, 0)), RGB(112, 128, 144));
    const auto treeStyle = static_cast<DWORD>(GetWindowLongPtrW(tree, GWL_STYLE));
    const DWORD treeWanted = TVS_HASLINES | TVS_HASBUTTONS | TVS_LINESATROOT | TVS_SHOWSELALWAYS;
    // The mask checks that these bits are set and allows any others.
    EXPECT_EQ(treeStyle & treeWanted, treeWanted);
    EXPECT_TRUE(GetWindowLongPtrW(tree, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);  // sunken
    // The icon of the program's resources.
    EXPECT_NE(GetClassLongPtrW(window(), GCLP_HICON), 0);
}

TEST_F(Win32FaceTest, PickerHasTheFixedControls)
{
    // One row per control of the picker. The place is in design pixels at 96 dpi, as left, top,
    // right and bottom.
    struct Expected {
        int id;
        const wchar_t* className;
        RECT place;
        const wchar_t* text;
        const wchar_t* tooltip;
        DWORD kind;  // the button style, for buttons
    };
    const Expected controls[] = {
        {PlayButtonId, L"Button", {10, 5, 110, 45}, L"PLAY", L"Volume control 100% (maximum)", BS_PUSHBUTTON},
        {Option26Id, L"Button", {140, 5, 195, 45}, L"2.6", L"Optical phono cartridge", BS_AUTORADIOBUTTON},
        {Option108Id, L"Button", {210, 5, 275, 45}, L"10.8", L"Magnetic phono cartridge", BS_AUTORADIOBUTTON},
        {Option215Id, L"Button", {290, 5, 355, 45}, L"21.5", L"Audiophile Headphones", BS_AUTORADIOBUTTON},
        {Option431Id, L"Button", {370, 5, 435, 45}, L"43.1", L"Studio Headphones", BS_AUTORADIOBUTTON},
        {Option861Id, L"Button", {450, 5, 515, 45}, L"86.1", L"Full range speaker", BS_AUTORADIOBUTTON},
        {TreeId, L"SysTreeView32", {10, 50, 510, 300}, L"", L"", 0},
    };
    // The checks run for every control in the table in turn. Each message carries the id so that a
    // failure names its control.
    for (const auto& c : controls) {
        HWND w = control(c.id);
        ASSERT_NE(w, nullptr) << c.id;
        EXPECT_EQ(GetDlgCtrlID(w), c.id);
        EXPECT_EQ(className(w), c.className) << c.id;
        const RECT place = placeOf(w);
        // The origin and the size are scaled separately, width as px(right − left) rather than
        // px(right) − px(left), so rounding is done as the face does it. At 144 dpi PLAY's left 10
        // becomes 15 and its width 100 becomes 150.
        EXPECT_EQ(place.left, px(c.place.left)) << c.id;
        EXPECT_EQ(place.top, px(c.place.top)) << c.id;
        EXPECT_EQ(place.right - place.left, px(c.place.right - c.place.left)) << c.id;
        EXPECT_EQ(place.bottom - place.top, px(c.place.bottom - c.place.top)) << c.id;
        EXPECT_EQ(windowText(w), c.text) << c.id;
        EXPECT_EQ(tooltipText(face_.window()->tooltips(), window(), w), c.tooltip) << c.id;
        EXPECT_TRUE(IsWindowVisible(w)) << c.id;
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
        // The tree has kind 0, so only buttons get the style check.
        if (c.kind) {
            // Push and radio are numbered values in the low bits, not flags, so the type is
            // isolated with BS_TYPEMASK before it is compared.
            EXPECT_EQ(style & BS_TYPEMASK, c.kind) << c.id;
        }
        // One group, starting at the first option.
        EXPECT_EQ((style & WS_GROUP) != 0, c.id == Option26Id) << c.id;

        // Arial, 15 points (20 pixels at 96 dpi), plain, the best quality.
        const auto font = reinterpret_cast<HFONT>(SendMessageW(w, WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr) << c.id;
        // Every control shares the one font handle the window holds, which the playback layout
        // later releases.
        EXPECT_EQ(font, face_.window()->font());
        LOGFONTW logical{};
        ASSERT_NE(GetObjectW(font, sizeof logical, &logical), 0);
        EXPECT_STREQ(logical.lfFaceName, L"Arial");
        // A negative height asks for the character height in pixels. 15 points is 15 × dpi / 72,
        // which is 20 at 96 dpi and 30 at 144.
        EXPECT_EQ(logical.lfHeight, -MulDiv(15, static_cast<int>(GetDpiForWindow(window())), 72));
        EXPECT_EQ(logical.lfWeight, FW_NORMAL);
        EXPECT_FALSE(logical.lfItalic);
        EXPECT_FALSE(logical.lfUnderline);
        EXPECT_EQ(logical.lfQuality, CLEARTYPE_NATURAL_QUALITY);
    }
    // The status bar exists only in the playback layout.
    EXPECT_EQ(control(StatusBarId), nullptr);
}

TEST_F(Win32FaceTest, OptionsFormOneGroupWithNoneSelectedAtStart)
{
    const int ids[] = {Option26Id, Option108Id, Option215Id, Option431Id, Option861Id};
    for (int id : ids) EXPECT_FALSE(face_.isOptionSelected(id)) << id;
    EXPECT_FALSE(face_.isOptionSelected(PlayButtonId));
    // BM_CLICK acts as a user click. Because the auto radio buttons form one group, the second
    // click clears the first.
    SendMessageW(control(Option215Id), BM_CLICK, 0, 0);
    SendMessageW(control(Option861Id), BM_CLICK, 0, 0);
    for (int id : ids) EXPECT_EQ(face_.isOptionSelected(id), id == Option861Id) << id;
    // PLAY is not an option, and isOptionSelected stays false for it even after its press.
    SendMessageW(control(PlayButtonId), BM_CLICK, 0, 0);
    pump(50);
    // Each option click and the PLAY press arrive as presses, in the order they were made.
    EXPECT_EQ(events_.pressed, (std::vector<int>{Option215Id, Option861Id, PlayButtonId}));
}

TEST_F(Win32FaceTest, OptionsGiveTheKernelHalfLength)
{
    // With no option chosen the half length is 256.
    EXPECT_EQ(kernelHalfLengthFromOptions(face_), 256);
    const std::pair<int, std::int64_t> table[] = {
        {Option861Id, 512}, {Option431Id, 1024}, {Option215Id, 2048}, {Option108Id, 4096}, {Option26Id, 16384},
    };
    // The options are clicked from 86.1 down to 2.6. Each click replaces the last one in the
    // group, so every row checks one option alone.
    for (const auto& [id, n] : table) {
        SendMessageW(control(id), BM_CLICK, 0, 0);
        EXPECT_EQ(kernelHalfLengthFromOptions(face_), n) << id;
    }
}

// Texts from playlists in any encoding: the tree shows the logic's text in
// UTF-16, and the selected item's text comes back exactly as it was given.
TEST_F(Win32FaceTest, TreeShowsUtf8ThroughUtf16AndGivesTheSelectionBack)
{
    // The first title passes through displayText, the second is valid UTF-8 whose last character
    // needs a surrogate pair in UTF-16, and the third is plain ASCII. `shown` gives the wide text
    // expected for each.
    const std::string titles[] = {displayText("Caf\xE9 Radio"), "\xE2\x82\xAC uro \xF0\x9F\x8E\xB5", "Plain"};
    const std::wstring shown[] = {L"Caf\xFFFD Radio", L"\x20AC uro \xD83C\xDFB5", L"Plain"};
    for (const std::string& title : titles) {
        // Level 0 adds a top item. Level 1 adds a child under the top item added last.
        face_.appendTreeItem(title, 0);
        face_.appendTreeItem(title + " - label", 1);
    }
    HWND tree = control(TreeId);
    // Three titles, each with one label, make 6 items.
    EXPECT_EQ(TreeView_GetCount(tree), 6u);
    HTREEITEM item = TreeView_GetRoot(tree);
    for (int i = 0; i < 3; ++i, item = TreeView_GetNextSibling(tree, item)) {
        ASSERT_NE(item, nullptr) << i;
        wchar_t text[256] = {};
        TVITEMW read{};
        read.mask = TVIF_TEXT | TVIF_STATE;
        read.hItem = item;
        read.pszText = text;
        read.cchTextMax = 256;
        // stateMask limits the state read back to the expanded bit.
        read.stateMask = TVIS_EXPANDED;
        ASSERT_TRUE(TreeView_GetItem(tree, &read));
        EXPECT_EQ(std::wstring(text), shown[i]) << i;
        EXPECT_FALSE(read.state & TVIS_EXPANDED) << i;  // collapsed
        HTREEITEM child = TreeView_GetChild(tree, item);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(TreeView_GetNextSibling(tree, child), nullptr);  // one child, the label

        EXPECT_TRUE(TreeView_SelectItem(tree, item));
        // The text returned is the UTF-8 first given, not a conversion of what the control shows.
        EXPECT_EQ(face_.selectedTreeText(), titles[i]);
        EXPECT_TRUE(TreeView_SelectItem(tree, child));
        EXPECT_EQ(face_.selectedTreeText(), titles[i] + " - label");
        // Narrowing the wide text gives back the same bytes. For the first title this means
        // displayText already produced the UTF-8 form of the replacement character.
        EXPECT_EQ(narrow(shown[i]), titles[i]);
    }
    // Selecting nullptr clears the selection, and the face then reports an empty string.
    EXPECT_TRUE(TreeView_SelectItem(tree, nullptr));
    EXPECT_EQ(face_.selectedTreeText(), "");
}

TEST_F(Win32FaceTest, PlaybackLayoutReplacesThePicker)
{
    // The window is moved off the top-left corner, so a layout switch that reset the position
    // would show.
    SetWindowPos(window(), nullptr, 7, 9, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    RECT before{};
    GetWindowRect(window(), &before);
    // The old handle is kept to check later that the GDI object was deleted.
    HFONT font = face_.window()->font();
    face_.enterPlaybackLayout("WASAPI FP32 : Caf\xEF\xBF\xBD");
    pump(50);

    for (int id : {TreeId, PlayButtonId, Option26Id, Option108Id, Option215Id, Option431Id, Option861Id})
        EXPECT_EQ(control(id), nullptr) << id;
    EXPECT_EQ(face_.window()->font(), nullptr);
    // GetObjectType returns 0 for a handle that is no longer a live GDI object.
    EXPECT_EQ(GetObjectType(font), 0u) << "the font is released";
    RECT after{};
    GetWindowRect(window(), &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    const SIZE client = clientSize(window());
    EXPECT_EQ(client.cx, px(330));
    EXPECT_EQ(client.cy, px(50));
    EXPECT_EQ(windowText(window()), L"WASAPI FP32 : Caf\xFFFD");
    // The playback layout sets WS_CLIPCHILDREN; coming back to the picker clears it again.
    EXPECT_TRUE(GetWindowLongPtrW(window(), GWL_STYLE) & WS_CLIPCHILDREN);
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window(), GWL_STYLE));
    EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));

    HWND status = control(StatusBarId);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(className(status), L"msctls_statusbar32");
    const RECT bar = placeOf(status);
    EXPECT_EQ(bar.left, 0);
    EXPECT_EQ(bar.right, px(330));
    EXPECT_EQ(bar.bottom, px(50));
    // One field over the whole width, drawn without a border.
    int parts[4] = {};
    // SB_GETPARTS returns the number of parts and fills in their right edges. A right edge of −1
    // runs to the bar's right end.
    EXPECT_EQ(SendMessageW(status, SB_GETPARTS, 4, reinterpret_cast<LPARAM>(parts)), 1);
    EXPECT_EQ(parts[0], -1);
    // The high word of SB_GETTEXTLENGTHW carries the part's drawing flags.
    EXPECT_EQ(HIWORD(SendMessageW(status, SB_GETTEXTLENGTHW, 0, 0)) & SBT_NOBORDERS, SBT_NOBORDERS);
    HWND progress = face_.window()->progressBar();
    ASSERT_NE(progress, nullptr);
    // The progress bar is a child of the status bar, so its place is in the bar's coordinates.
    EXPECT_EQ(GetParent(progress), status);
    EXPECT_EQ(className(progress), L"msctls_progress32");
    EXPECT_GE(placeOf(progress).right - placeOf(progress).left, px(300));
    EXPECT_TRUE(IsWindowVisible(progress));
}

TEST_F(Win32FaceTest, ProgressNotesAndNowPlayingShowInTheStrip)
{
    face_.enterPlaybackLayout("x");
    HWND progress = face_.window()->progressBar();
    face_.setProgress(10, 100);
    EXPECT_EQ(SendMessageW(progress, PBM_GETPOS, 0, 0), 10);
    EXPECT_EQ(SendMessageW(progress, PBM_GETRANGE, FALSE, 0), 100);
    // The value is far above 65535, so the position and range must be held in 32 bits.
    // PBM_GETRANGE with FALSE returns the upper limit.
    face_.setProgress(31752000, 31752000);
    EXPECT_EQ(SendMessageW(progress, PBM_GETPOS, 0, 0), 31752000);
    EXPECT_EQ(SendMessageW(progress, PBM_GETRANGE, FALSE, 0), 31752000);
    // The width with no notes, the baseline the later checks compare against.
    const int fullWidth = placeOf(progress).right - placeOf(progress).left;

    HWND status = control(StatusBarId);
    face_.addStripNote(StreamEndedText);
    face_.addStripNote(OutputLostText);
    int parts[4] = {};
    // Notes open a second part, whose text is the notes joined by three spaces in the order they
    // were added.
    ASSERT_EQ(SendMessageW(status, SB_GETPARTS, 4, reinterpret_cast<LPARAM>(parts)), 2);
    wchar_t text[256] = {};
    SendMessageW(status, SB_GETTEXTW, 1, reinterpret_cast<LPARAM>(text));
    EXPECT_EQ(std::wstring(text), L"Stream ended   Output device lost");
    // The bar gives the notes room and keeps to its field.
    const RECT bar = placeOf(progress);
    EXPECT_LT(bar.right - bar.left, fullWidth);
    // The bar's right edge stays inside the first part, whose right edge is parts[0].
    EXPECT_LE(bar.right, parts[0]);
    EXPECT_GT(bar.right - bar.left, 50);

    // A note that comes and goes: only it goes, and the field fits the rest.
    face_.addStripNote(ReconnectingText);
    SendMessageW(status, SB_GETTEXTW, 1, reinterpret_cast<LPARAM>(text));
    EXPECT_EQ(std::wstring(text), L"Stream ended   Output device lost   Reconnecting");
    // Each added note widens the notes' part and narrows the bar further.
    EXPECT_LT(placeOf(progress).right - placeOf(progress).left, bar.right - bar.left);
    face_.removeStripNote(ReconnectingText);
    // Removing a note that is not shown changes nothing.
    face_.removeStripNote("Not shown");
    SendMessageW(status, SB_GETTEXTW, 1, reinterpret_cast<LPARAM>(text));
    EXPECT_EQ(std::wstring(text), L"Stream ended   Output device lost");
    // Removing a note restores exactly the width the remaining notes had before, so the width
    // depends only on which notes are present.
    EXPECT_EQ(placeOf(progress).right - placeOf(progress).left, bar.right - bar.left);
    face_.removeStripNote(StreamEndedText);
    face_.removeStripNote(OutputLostText);
    EXPECT_EQ(SendMessageW(status, SB_GETPARTS, 4, reinterpret_cast<LPARAM>(parts)), 1);
    // With no notes left, there is one part again and the bar is back to its full width.
    EXPECT_EQ(placeOf(progress).right - placeOf(progress).left, fullWidth);
    face_.addStripNote(StreamEndedText);  // as it was, for what follows
    face_.addStripNote(OutputLostText);

    face_.showNowPlaying(NowPlayingView{.title = "Artist \xE2\x80\x93 Song \xE2\x82\xAC", .station = "S", .url = "u", .track = 1});
    for (HWND part : {window(), status, progress})
        EXPECT_EQ(tooltipText(face_.window()->tooltips(), window(), part), L"Artist \x2013 Song \x20AC");
    EXPECT_EQ(windowText(window()), L"x") << "the title heard is the tooltip, not the window title";

    // A note taken away again (the device is back); the title renamed.
    face_.removeStripNote(OutputLostText);
    SendMessageW(status, SB_GETTEXTW, 1, reinterpret_cast<LPARAM>(text));
    EXPECT_EQ(std::wstring(text), L"Stream ended");
    face_.removeStripNote(StreamEndedText);
    EXPECT_EQ(SendMessageW(status, SB_GETPARTS, 4, reinterpret_cast<LPARAM>(parts)), 1);
    // setStripTitle is the way to change the window title during playback.
    face_.setStripTitle("WASAPI INT24 : x");
    EXPECT_EQ(windowText(window()), L"WASAPI INT24 : x");
}

// A PLAY whose output cannot be opened brings the picker back as it was left:
// the same place and size, its title, its items with the same one selected,
// the same option, its font and tooltips, and no trace of the strip.
TEST_F(Win32FaceTest, PickerComesBackAsItWasLeft)
{
    for (const char* title : {"One", "Two"}) {
        face_.appendTreeItem(title, 0);
        face_.appendTreeItem(std::string(title) + " - label", 1);
    }
    HWND tree = control(TreeId);
    // The root is "One", its next sibling is "Two", and that item's child is "Two - label", the
    // item selected here.
    TreeView_SelectItem(tree, TreeView_GetChild(tree, TreeView_GetNextSibling(tree, TreeView_GetRoot(tree))));
    SendMessageW(control(Option215Id), BM_CLICK, 0, 0);
    SetWindowPos(window(), nullptr, 7, 9, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    RECT before{};
    GetWindowRect(window(), &before);
    face_.enterPlaybackLayout("WASAPI FP32 : Two");
    face_.addStripNote(OutputLostText);
    face_.showNowPlaying(NowPlayingView{.title = "Two", .station = "Two", .url = "u", .track = 1});
    HWND status = control(StatusBarId);
    // The status bar's handle is kept to prove later that the window itself was destroyed, not
    // just hidden.
    pump(50);

    face_.leavePlaybackLayout();
    pump(50);
    EXPECT_FALSE(face_.window()->inPlaybackLayout());
    EXPECT_EQ(control(StatusBarId), nullptr);
    // IsWindow is false once the handle no longer names a window.
    EXPECT_FALSE(IsWindow(status));
    EXPECT_EQ(face_.window()->progressBar(), nullptr);
    RECT after{};
    GetWindowRect(window(), &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    const SIZE client = clientSize(window());
    EXPECT_EQ(client.cx, px(527));
    EXPECT_EQ(client.cy, px(330));
    EXPECT_EQ(windowText(window()), L"Halvane Ostrel Vantle Quenda");
    EXPECT_FALSE(GetWindowLongPtrW(window(), GWL_STYLE) & WS_CLIPCHILDREN);
    // A new font exists, because entering playback released the old one.
    EXPECT_NE(face_.window()->font(), nullptr);
    // The tree is fetched again, since the picker's controls were destroyed in playback and made
    // anew.
    tree = control(TreeId);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(TreeView_GetCount(tree), 4u);
    // The same item and the same option are chosen as before the switch.
    EXPECT_EQ(face_.selectedTreeText(), "Two - label");
    EXPECT_TRUE(face_.isOptionSelected(Option215Id));
    for (int id : {TreeId, PlayButtonId, Option26Id, Option108Id, Option215Id, Option431Id, Option861Id}) {
        ASSERT_NE(control(id), nullptr) << id;
        EXPECT_TRUE(IsWindowVisible(control(id))) << id;
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(control(id), WM_GETFONT, 0, 0)), face_.window()->font()) << id;
    }
    const RECT play = placeOf(control(PlayButtonId));
    EXPECT_EQ(play.left, px(10));
    EXPECT_EQ(play.right, px(110));
    EXPECT_EQ(tooltipText(face_.window()->tooltips(), window(), control(PlayButtonId)), L"Volume control 100% (maximum)");
    EXPECT_EQ(tooltipText(face_.window()->tooltips(), window(), window()), L"") << "the strip's tooltip stays";
    // The recreated options still act as one group: choosing 2.6 clears 21.5.
    SendMessageW(control(Option26Id), BM_CLICK, 0, 0);
    EXPECT_TRUE(face_.isOptionSelected(Option26Id));
    EXPECT_FALSE(face_.isOptionSelected(Option215Id));

    // And it goes again at the next PLAY.
    face_.enterPlaybackLayout("WASAPI FP32 : Two");
    EXPECT_EQ(control(TreeId), nullptr);
    // The playback width of 330 design pixels shows that the layout switched again.
    EXPECT_EQ(clientSize(window()).cx, px(330));
}

TEST_F(Win32FaceTest, CloseBoxOnlyAsksAndTheWindowStays)
{
    // The close is posted, so it is handled only when the pump dispatches it. The face only
    // reports it, and the window stays alive.
    PostMessageW(window(), WM_CLOSE, 0, 0);
    pumpUntil([&] { return events_.closes > 0; });
    EXPECT_EQ(events_.closes, 1);
    EXPECT_TRUE(IsWindow(window()));
    EXPECT_TRUE(IsWindowVisible(window()));
    // The system menu's Close is the same request.
    PostMessageW(window(), WM_SYSCOMMAND, SC_CLOSE, 0);
    pumpUntil([&] { return events_.closes > 1; });
    EXPECT_EQ(events_.closes, 2);
    EXPECT_TRUE(IsWindow(window()));
}

TEST_F(Win32FaceTest, TicksComeFromTheEventLoopUntilStopped)
{
    face_.startTicking(20);
    // Ticks are delivered through this thread's messages, so they are counted only while the pump
    // runs.
    EXPECT_TRUE(pumpUntil([&] { return events_.ticks >= 3; }));
    face_.stopTicking();
    // A short pump lets a tick already queued before stopTicking arrive before the count is taken.
    pump(30);
    const int ticks = events_.ticks;
    pump(150);
    // No tick arrives in 150 ms, several 20 ms periods, so ticking has stopped.
    EXPECT_EQ(events_.ticks, ticks);
}

// A box as a user sees it: read and dismissed from another thread while this
// one shows it.
struct SeenBox {
    bool found = false;
    std::vector<std::wstring> texts;  // every child window's text, in order
    // The entries are prefixed with "before: " or "after: ", so one list tells which texts were
    // visible at each moment.
    std::vector<std::wstring> shown;  // those visible, before and after the details button
    HWND owner = nullptr;
    bool ownerEnabled = true;
    HICON icon = nullptr;
    bool detailsShown = false;  // after the details button was pressed
};

HWND findBox(const wchar_t* title)
{
    // Polls every 20 ms for up to 5 seconds, and returns nullptr if no visible box appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // The match needs both the class and the exact title, and the box must also be visible, so
        // a box that is still being built is not taken.
        HWND box = FindWindowW(L"#32770", title);  // the class of dialogs and boxes
        if (box && IsWindowVisible(box)) return box;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

std::vector<HWND> children(HWND window)
{
    std::vector<HWND> found;
    // EnumChildWindows visits every descendant, not just direct children. The callback returns
    // TRUE to keep going.
    EnumChildWindows(
        window,
        [](HWND child, LPARAM list) {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

SeenBox seeBox(const wchar_t* title, const std::function<void()>& show, const std::wstring& detailsButton = L"")
{
    SeenBox seen;
    // `show` blocks this thread while the box is up, so the box is read and dismissed from a
    // second thread. `seen` is written only there, and read here only after join.
    std::thread user([&] {
        HWND box = findBox(title);
        if (!box) return;
        seen.found = true;
        // Waits before reading, so that the box's children have their final texts and visibility.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it lay itself out
        for (HWND child : children(box)) {
            seen.texts.push_back(windowText(child));
            if (IsWindowVisible(child)) seen.shown.push_back(L"before: " + windowText(child));
            if (className(child) == L"Static" && (GetWindowLongPtrW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
                seen.icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
        }
        // The owner of a modal box is disabled while the box is shown, and that state is recorded
        // here.
        seen.owner = GetWindow(box, GW_OWNER);
        if (seen.owner) seen.ownerEnabled = IsWindowEnabled(seen.owner);
        if (!detailsButton.empty())
            for (HWND child : children(box))
                if (windowText(child).find(detailsButton) != std::wstring::npos) {
                    SendMessageW(child, BM_CLICK, 0, 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    seen.detailsShown = true;
                    for (HWND again : children(box))
                        if (IsWindowVisible(again)) seen.shown.push_back(L"after: " + windowText(again));
                    break;
                }
        // Posting IDOK ends the box, which lets `show` return on the test's thread.
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    show();
    // Joining after `show` returns makes every write to `seen` visible before it is returned.
    user.join();
    return seen;
}

bool contains(const std::vector<std::wstring>& texts, const std::wstring& text)
{
    // Entries must match exactly; a text contained in a longer entry does not count.
    for (const auto& t : texts)
        if (t == text) return true;
    return false;
}

TEST_F(Win32FaceTest, FinalBoxHasTheStopIconAndIsOwnedByThePlayersForegroundWindow)
{
    SetForegroundWindow(window());
    pump(50);
    // The box is expected to take the foreground window as its owner, so the test first makes sure
    // that window is the player's.
    ASSERT_EQ(GetForegroundWindow(), window());
    const std::string text = std::string(ClosedBeforePlaybackMessage) + aboutText();
    const SeenBox box = seeBox(L"ERROR", [&] { face_.showFinalBox(text); });
    ASSERT_TRUE(box.found);
    EXPECT_TRUE(contains(box.texts, widen(text))) << "text";
    EXPECT_TRUE(contains(box.texts, L"OK"));
    // IDI_HAND is the shared system stop icon, so its handle can be compared directly with the one
    // the box shows.
    EXPECT_EQ(box.icon, LoadIconW(nullptr, IDI_HAND));
    EXPECT_EQ(box.owner, window());
    EXPECT_FALSE(box.ownerEnabled) << "the player's window takes no input while the box is up";
    // Once the box has closed, the owner takes input again.
    EXPECT_TRUE(IsWindowEnabled(window()));
}

TEST_F(Win32FaceTest, NoticeBoxSitsOverTheWindowWithAWarning)
{
    // The third field is expected to stay hidden until the details button is pressed.
    const Notice notice{"Caf\xEF\xBF\xBD", "The station cannot be reached.", "connect: refused", ""};
    const SeenBox box = seeBox(L"Halvane Ostrel Vantle Quenda", [&] { face_.showNoticeBox(notice); }, L"details");
    ASSERT_TRUE(box.found);
    EXPECT_TRUE(contains(box.shown, L"before: Caf\xFFFD"));
    EXPECT_TRUE(contains(box.shown, L"before: The station cannot be reached."));
    EXPECT_FALSE(contains(box.shown, L"before: connect: refused"));
    EXPECT_TRUE(contains(box.shown, L"after: connect: refused"));
    EXPECT_NE(box.icon, nullptr);
    EXPECT_EQ(box.owner, window());
    EXPECT_FALSE(box.ownerEnabled);
}

// The program's resources: the icon, the manifest (common controls 6, whose
// version the loaded controls report) and the version information.
TEST(Win32Resources, IconManifestAndVersion)
{
    HINSTANCE self = GetModuleHandleW(nullptr);
    EXPECT_NE(LoadIconW(self, MAKEINTRESOURCEW(1)), nullptr);
    // Resource type 24 is RT_MANIFEST.
    EXPECT_NE(FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)), nullptr);  // RT_MANIFEST

    // The common controls come from their version 6 side-by-side assembly,
    // as the manifest asks (Wine's copy reports 5.81 whatever it is).
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    wchar_t controlsPath[MAX_PATH] = {};
    // The full path of the loaded comctl32 is lowercased, so the assembly folder name can be
    // matched whatever its case.
    GetModuleFileNameW(GetModuleHandleW(L"comctl32.dll"), controlsPath, MAX_PATH);
    std::wstring loaded = controlsPath;
    for (wchar_t& c : loaded) c = static_cast<wchar_t>(towlower(c));
    EXPECT_NE(loaded.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.0."), std::wstring::npos) << narrow(loaded);

    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A size of 0 means the executable has no version resource, which leaves the vector empty and
    // fails the next assert.
    std::vector<unsigned char> info(GetFileVersionInfoSizeW(path, nullptr));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, static_cast<DWORD>(info.size()), info.data()));
    const auto text = [&](const wchar_t* name) {
        wchar_t* value = nullptr;
        UINT length = 0;
        // 040904B0 is the block for US English in the Unicode code page.
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        // A missing key yields an empty string, so the comparison fails instead of reading a null
        // pointer.
        if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) return std::wstring();
        return std::wstring(value);
    };
    EXPECT_EQ(text(L"ProductName"), L"Halvane Ostrel Vantle Quenda");
    EXPECT_EQ(text(L"FileDescription"), L"Halvane Ostrel Vantle Quenda");
    EXPECT_EQ(text(L"ProductVersion"), widen(QUENDA_VERSION));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // 0xFEEF04BD is the signature the fixed version block always carries, proving the block was
    // found.
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

// The first box of a failed probe, before any window: "Power on USB-DAC", no
// icon, and why behind the details.
TEST(Win32FaceBoxes, PowerOnBoxHasNoIconAndTheReasonInItsDetails)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    // This face never opens its picker, so the box has no owner window.
    Win32Face face(GetModuleHandleW(nullptr));
    const std::string reason = "IsFormatSupported: 88200 Hz refused (AUDCLNT_E_UNSUPPORTED_FORMAT)";
    const SeenBox box = seeBox(L"ERROR", [&] { face.showPowerOnBox(reason); }, L"details");
    ASSERT_TRUE(box.found);
    EXPECT_TRUE(contains(box.texts, L"Power on USB-DAC"));
    EXPECT_EQ(box.icon, nullptr);
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_TRUE(box.detailsShown);
    EXPECT_TRUE(contains(box.shown, L"before: Power on USB-DAC"));
    EXPECT_FALSE(contains(box.shown, L"before: " + widen(reason))) << "the reason waits behind the details";
    EXPECT_TRUE(contains(box.shown, L"after: " + widen(reason)));
    EXPECT_TRUE(contains(box.shown, L"after: Power on USB-DAC"));

    // Without a reason there are no details to offer.
    const SeenBox plain = seeBox(L"ERROR", [&] { face.showPowerOnBox(""); }, L"details");
    ASSERT_TRUE(plain.found);
    EXPECT_TRUE(contains(plain.texts, L"Power on USB-DAC"));
    EXPECT_FALSE(plain.detailsShown);
}

}  // namespace
}  // namespace quenda::shell::win32
