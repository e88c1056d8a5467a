/*
 * Builds and runs the player's one window, in design pixels at 96 dpi scaled by `scaled` to the
 * window's dpi. `create` registers the class and opens a tool-style pop-up. It then builds the
 * picker: a tree, PLAY and five radio options, all with tooltips. `enterPlaybackLayout` records
 * the picker's selection and checked option, destroys its controls and font, and shows a status
 * strip with a progress bar and notes. `leavePlaybackLayout` rebuilds the picker from the kept
 * `items_`. Messages reach the object through GWLP_USERDATA, which is set after creation and
 * cleared before destruction; button presses, close and the tick timer go out through
 * `WindowEvents`.
 */
#include "shell/win32/main_window.h"

#include <algorithm>
#include <utility>

#include "shell/face.h"
#include "shell/win32/text.h"

namespace quenda::shell::win32 {
namespace {

constexpr const wchar_t* ClassName = L"QuendaWindow";
constexpr UINT_PTR TickTimer = 1;
constexpr int IconResource = 1;

const COLORREF TreeColour = RGB(112, 128, 144);
const COLORREF WindowColour = RGB(152, 128, 144);  // the tree colour with 40 more red

// A pop-up window with a title bar and a system menu, drawn as a tool window
// (narrow title bar, close box only, no task-bar entry): no minimise or
// maximise box, no sizing border.
constexpr DWORD WindowStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU;
constexpr DWORD WindowExStyle = WS_EX_TOOLWINDOW;

// A control's rectangle in design pixels, keyed by its control identifier.
struct Placement {
    int id, x, y, width, height;
};
// Read by `placeControls` to position the picker and by `makeFont` to find every picker control
// that needs the new font.
constexpr Placement Picker[] = {
    {TreeId, 10, 50, 500, 250},
    {PlayButtonId, 10, 5, 100, 40},
    {Option26Id, 140, 5, 55, 40},
    {Option108Id, 210, 5, 65, 40},
    {Option215Id, 290, 5, 65, 40},
    {Option431Id, 370, 5, 65, 40},
    {Option861Id, 450, 5, 65, 40},
};

struct OptionButton {
    int id;
    const wchar_t* text;
    const wchar_t* tooltip;
};
// Option26Id comes first and alone gets WS_GROUP, so it opens the radio group; the four after it
// join that group.
constexpr OptionButton Options[5] = {
    {Option26Id, L"2.6", L"Optical phono cartridge"},
    {Option108Id, L"10.8", L"Magnetic phono cartridge"},
    {Option215Id, L"21.5", L"Audiophile Headphones"},
    {Option431Id, L"43.1", L"Studio Headphones"},
    {Option861Id, L"86.1", L"Full range speaker"},
};

HBRUSH windowBrush()
{
    // One brush for the process' life, as the window class keeps it.
    static const HBRUSH brush = CreateSolidBrush(WindowColour);
    return brush;
}

// Returns true without registering when the class already exists, so a second window reuses the
// first registration. The icons are loaded LR_SHARED and are never destroyed here.
bool registerClass(HINSTANCE instance, WNDPROC procedure)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    if (GetClassInfoExW(instance, ClassName, &wc)) return true;
    wc.lpfnWndProc = procedure;
    wc.hInstance = instance;
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IconResource), IMAGE_ICON, 0, 0,
                                             LR_DEFAULTSIZE | LR_SHARED));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IconResource), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                               LR_SHARED));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = windowBrush();
    wc.lpszClassName = ClassName;
    return RegisterClassExW(&wc) != 0;
}

}  // namespace

MainWindow::MainWindow(HINSTANCE instance, WindowEvents events) : instance_(instance), events_(std::move(events)) {}

// A failed `build` leaves `window` to be released on return, so its destructor tears down whatever
// `build` had made.
std::unique_ptr<MainWindow> MainWindow::create(HINSTANCE instance, WindowEvents events)
{
    std::unique_ptr<MainWindow> window(new MainWindow(instance, std::move(events)));
    if (!window->build()) return nullptr;
    return window;
}

// Clearing GWLP_USERDATA before DestroyWindow sends the destruction messages to DefWindowProcW and
// not to this half-destroyed object. The font goes last, once no control uses it.
MainWindow::~MainWindow()
{
    // The tooltips first: they watch the window and its controls.
    if (tooltips_) DestroyWindow(tooltips_);
    if (window_) {
        stopTicking();
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    if (font_) DeleteObject(font_);
}

// The steps keep an order: the class, the font, the window, the tooltip control, then the picker,
// whose controls take the font and the tooltips as they are created.
bool MainWindow::build()
{
    if (!registerClass(instance_, &MainWindow::procedure)) return false;
    // The font first, for the controls created after it, at the size the
    // window will have on the primary monitor, where it opens.
    dpi_ = GetDpiForSystem();
    makeFont();

    // The client area's design size, 527 by 330. At 144 dpi the height is MulDiv(330, 144, 96) =
    // 495 pixels; AdjustWindowRectExForDpi then adds the caption and frame.
    RECT outer{0, 0, scaled(527), scaled(330)};
    AdjustWindowRectExForDpi(&outer, WindowStyle, FALSE, WindowExStyle, dpi_);
    // No position: a pop-up window given none goes to the top-left corner.
    window_ = CreateWindowExW(WindowExStyle, ClassName, widen(WindowTitle).c_str(), WindowStyle, CW_USEDEFAULT,
                              CW_USEDEFAULT, outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                              instance_, nullptr);
    if (!window_) return false;
    // From here on its messages come to this object.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The window may open on a monitor whose dpi differs from the system's. In that case the font
    // and size are remade for it. A dpi of 0 means the query failed and leaves things as they are.
    if (const UINT dpi = GetDpiForWindow(window_); dpi != 0 && dpi != dpi_) {
        dpi_ = dpi;
        makeFont();
        resizeClient(527, 330);
    }
    ShowWindow(window_, SW_SHOW);

    // Created before `buildPicker` because `addTooltip` does nothing while `tooltips_` is null.
    tooltips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr,
                                instance_, nullptr);
    buildPicker();
    UpdateWindow(window_);
    return true;
}

void MainWindow::buildPicker()
{
    HWND tree = createControl(WS_EX_CLIENTEDGE, WC_TREEVIEWW, L"",
                              WS_TABSTOP | TVS_HASLINES | TVS_HASBUTTONS | TVS_LINESATROOT | TVS_SHOWSELALWAYS, TreeId);
    if (tree) TreeView_SetBkColor(tree, TreeColour);

    HWND play = createControl(0, WC_BUTTONW, L"PLAY", WS_TABSTOP | BS_PUSHBUTTON, PlayButtonId);
    addTooltip(play, L"Volume control 100% (maximum)");

    // One group, none checked: nothing checks one but the user.
    for (const OptionButton& option : Options) {
        const DWORD group = option.id == Option26Id ? WS_GROUP | WS_TABSTOP : 0;
        HWND button = createControl(0, WC_BUTTONW, option.text, group | BS_AUTORADIOBUTTON, option.id);
        addTooltip(button, option.tooltip);
    }
    placeControls();
}

// Created at zero size; `placeControls` gives every control its place afterwards. The font is
// applied without a redraw when one exists.
HWND MainWindow::createControl(DWORD exStyle, const wchar_t* className, const wchar_t* text, DWORD style, int id)
{
    HWND control = CreateWindowExW(exStyle, className, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window_,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
    if (control && font_) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return control;
}

// With TTF_IDISHWND the tool is identified by the pair of `window_` and the control's handle.
// `removeTooltip` and `showNowPlaying` must use the same pair. TTF_SUBCLASS lets the tooltip see
// the control's mouse messages.
void MainWindow::addTooltip(HWND control, const std::wstring& text)
{
    if (!tooltips_ || !control) return;
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = window_;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(tooltips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

void MainWindow::removeTooltip(HWND control)
{
    if (!tooltips_ || !control) return;
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = window_;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    SendMessageW(tooltips_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

// A negative height asks for the character height. At 96 dpi, MulDiv(15, 96, 72) = 20 pixels.
void MainWindow::makeFont()
{
    // Arial, 15 points, plain, at the best quality the system draws text.
    HFONT font = CreateFontW(-MulDiv(15, static_cast<int>(dpi_), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_NATURAL_QUALITY,
                             DEFAULT_PITCH | FF_DONTCARE, L"Arial");
    if (!font) return;  // the controls keep the system's font
    // The old font is deleted only after every control has been switched to the new one, because a
    // control keeps drawing with the handle it was given.
    HFONT old = font_;
    font_ = font;
    if (window_)
        for (const Placement& p : Picker)
            if (HWND control = GetDlgItem(window_, p.id))
                SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    if (old) DeleteObject(old);
}

// Reads the current style rather than WindowStyle, because the playback layout adds
// WS_CLIPCHILDREN. Only the size changes, never the position.
void MainWindow::resizeClient(int width, int height)
{
    RECT outer{0, 0, scaled(width), scaled(height)};
    AdjustWindowRectExForDpi(&outer, static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE)), FALSE,
                             WindowExStyle, dpi_);
    SetWindowPos(window_, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Controls that do not exist, such as the picker's while the strip shows, give null from
// GetDlgItem and are skipped.
void MainWindow::placeControls()
{
    for (const Placement& p : Picker)
        if (HWND control = GetDlgItem(window_, p.id))
            SetWindowPos(control, nullptr, scaled(p.x), scaled(p.y), scaled(p.width), scaled(p.height),
                         SWP_NOZORDER | SWP_NOACTIVATE);
    if (statusBar_) layoutStrip();
}

// The item's lParam is its index in `items_`, taken before the push. Example: "A" at level 0, then
// "B" at level 1, puts B under A with lParam 1. A child that arrives before any top-level item
// goes to the root and becomes the new `lastTopItem_`.
void MainWindow::appendTreeItem(const std::string& text, int level)
{
    HWND tree = control(TreeId);
    if (!tree) return;
    std::wstring wide = widen(text);
    TVINSERTSTRUCTW insert{};
    insert.hParent = level == 0 || !lastTopItem_ ? TVI_ROOT : lastTopItem_;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM;
    insert.item.pszText = wide.data();
    insert.item.lParam = static_cast<LPARAM>(items_.size());
    HTREEITEM item = TreeView_InsertItem(tree, &insert);
    if (!item) return;
    items_.push_back(Item{text, level, item});
    if (insert.hParent == TVI_ROOT) lastTopItem_ = item;
}

// Looks the text up in `items_` by lParam rather than reading the control's text. An out-of-range
// index gives an empty string.
std::string MainWindow::selectedTreeText() const
{
    HWND tree = control(TreeId);
    if (!tree) return {};
    HTREEITEM selected = TreeView_GetSelection(tree);
    if (!selected) return {};
    // The shell's own text of the item: the control holds it as UTF-16 for
    // showing, and that converts back exactly, but the text kept is the one
    // the shell matches against.
    TVITEMW item{};
    item.mask = TVIF_PARAM;
    item.hItem = selected;
    if (!TreeView_GetItem(tree, &item)) return {};
    const auto index = static_cast<std::size_t>(item.lParam);
    return index < items_.size() ? items_[index].text : std::string();
}

bool MainWindow::isOptionSelected(int id) const
{
    HWND option = control(id);
    return option && SendMessageW(option, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// `keptSelection_` stores the selected item's lParam, which is its index in `items_`.
// `keptOption_` stays 0 when no option is checked.
void MainWindow::enterPlaybackLayout(const std::string& title)
{
    if (inPlaybackLayout()) return;
    // What the picker showed, for a return to it.
    keptSelection_ = -1;
    if (HWND tree = control(TreeId)) {
        if (HTREEITEM selected = TreeView_GetSelection(tree)) {
            TVITEMW item{};
            item.mask = TVIF_PARAM;
            item.hItem = selected;
            if (TreeView_GetItem(tree, &item)) keptSelection_ = static_cast<int>(item.lParam);
        }
    }
    keptOption_ = 0;
    for (const OptionButton& option : Options)
        if (isOptionSelected(option.id)) keptOption_ = option.id;
    // The picker goes: PLAY, the options from "86.1" to "2.6", the tree.
    for (const int id : {PlayButtonId, Option861Id, Option431Id, Option215Id, Option108Id, Option26Id, TreeId}) {
        HWND gone = control(id);
        if (!gone) continue;
        removeTooltip(gone);
        DestroyWindow(gone);
    }
    // The tree is gone, so no top-level item remains to hang children under. `items_` is kept so
    // the picker can be rebuilt.
    lastTopItem_ = nullptr;
    // Only picker controls used this font. `leavePlaybackLayout` makes a new one.
    if (font_) {
        DeleteObject(font_);
        font_ = nullptr;
    }
    // Flicker-free repainting: the background is painted around the children.
    SetWindowLongPtrW(window_, GWL_STYLE, GetWindowLongPtrW(window_, GWL_STYLE) | WS_CLIPCHILDREN);
    resizeClient(330, 50);
    SetWindowTextW(window_, widen(title).c_str());

    // The status bar has an identifier, so `control` can find it. The progress bar has none and is
    // reached only through `progress_`.
    statusBar_ = createControl(0, STATUSCLASSNAMEW, nullptr, WS_CLIPCHILDREN, StatusBarId);
    if (!statusBar_) return;
    progress_ = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, statusBar_, nullptr,
                                instance_, nullptr);
    // `progressMaximum_` is -1 here, so this call always sets the range.
    setProgress(0, 1);
    layoutStrip();
    // The title heard is the strip's tooltip, wherever the pointer is on it.
    for (HWND part : {window_, statusBar_, progress_}) addTooltip(part, L"");
    if (tooltips_) SendMessageW(tooltips_, TTM_SETMAXTIPWIDTH, 0, scaled(400));
}

void MainWindow::leavePlaybackLayout()
{
    if (!inPlaybackLayout()) return;
    // The strip goes, with the tooltips of its parts.
    for (HWND part : {window_, statusBar_, progress_}) removeTooltip(part);
    DestroyWindow(statusBar_);
    statusBar_ = nullptr;
    progress_ = nullptr;
    // Reset so the next `setProgress` sends its range to a new progress bar.
    progressMaximum_ = -1;
    notes_.clear();
    SetWindowLongPtrW(window_, GWL_STYLE, GetWindowLongPtrW(window_, GWL_STYLE) & ~WS_CLIPCHILDREN);
    resizeClient(527, 330);
    SetWindowTextW(window_, widen(WindowTitle).c_str());

    // The picker as it was: the font first, for the controls made after it.
    makeFont();
    buildPicker();
    // Emptying `items_` first makes the re-append assign lParams 0, 1, 2… in the old order with
    // fresh handles. That keeps `keptSelection_` a valid index.
    const std::vector<Item> items = std::exchange(items_, {});
    for (const Item& item : items) appendTreeItem(item.text, item.level);
    if (keptSelection_ >= 0 && static_cast<std::size_t>(keptSelection_) < items_.size())
        TreeView_SelectItem(control(TreeId), items_[static_cast<std::size_t>(keptSelection_)].handle);
    if (HWND option = control(keptOption_)) SendMessageW(option, BM_SETCHECK, BST_CHECKED, 0);
    InvalidateRect(window_, nullptr, TRUE);
    UpdateWindow(window_);
}

void MainWindow::setStripTitle(const std::string& title)
{
    if (inPlaybackLayout()) SetWindowTextW(window_, widen(title).c_str());
}

// WM_SIZE makes the status bar resize itself to the bottom of its parent. A part edge of -1
// reaches the right edge.
void MainWindow::layoutStrip()
{
    SendMessageW(statusBar_, WM_SIZE, 0, 0);  // to the bottom, over the whole width
    RECT client{};
    GetClientRect(statusBar_, &client);
    int parts[2] = {-1, -1};
    int count = 1;
    std::wstring notes;
    // The notes are joined by three spaces, in the order they were added.
    for (const std::wstring& note : notes_) notes += (notes.empty() ? L"" : L"   ") + note;
    if (!notes.empty()) {
        // The notes in a field of their own at the right.
        HDC dc = GetDC(statusBar_);
        const auto font = reinterpret_cast<HFONT>(SendMessageW(statusBar_, WM_GETFONT, 0, 0));
        // The text is measured in the font the bar draws with. If the bar reports none, the
        // default GUI font is used.
        HGDIOBJ old = SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
        SIZE extent{};
        GetTextExtentPoint32W(dc, notes.c_str(), static_cast<int>(notes.size()), &extent);
        SelectObject(dc, old);
        ReleaseDC(statusBar_, dc);
        // Example at 96 dpi: a 495-pixel bar and 120-pixel notes give a first part ending at 495 −
        // 120 − 16 = 359. The notes take the rest. The result is clamped at 0.
        parts[0] = std::max(0, static_cast<int>(client.right - extent.cx) - scaled(16));
        count = 2;
    }
    SendMessageW(statusBar_, SB_SETPARTS, count, reinterpret_cast<LPARAM>(parts));
    // The progress bar's field is drawn without a border.
    SendMessageW(statusBar_, SB_SETTEXTW, 0 | SBT_NOBORDERS, reinterpret_cast<LPARAM>(L""));
    if (count == 2) SendMessageW(statusBar_, SB_SETTEXTW, 1, reinterpret_cast<LPARAM>(notes.c_str()));
    RECT field{};
    // The progress bar is laid over the first part's rectangle, so it fills whatever space the
    // notes leave.
    SendMessageW(statusBar_, SB_GETRECT, 0, reinterpret_cast<LPARAM>(&field));
    if (progress_)
        SetWindowPos(progress_, nullptr, field.left, field.top, field.right - field.left, field.bottom - field.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
}

void MainWindow::setProgress(int value, int maximum)
{
    if (!progress_) return;
    // The range is sent only when it changes. Positions are sent every time.
    if (maximum != progressMaximum_) {
        SendMessageW(progress_, PBM_SETRANGE32, 0, maximum);
        progressMaximum_ = maximum;
    }
    SendMessageW(progress_, PBM_SETPOS, static_cast<WPARAM>(value), 0);
}

void MainWindow::addStripNote(const std::string& text)
{
    if (!statusBar_) return;
    notes_.push_back(widen(text));
    layoutStrip();
}

// std::erase removes every note equal to the text, not just the first one.
void MainWindow::removeStripNote(const std::string& text)
{
    if (!statusBar_) return;
    std::erase(notes_, widen(text));
    layoutStrip();
}

// Updates the three tools added in `enterPlaybackLayout`, matched by the same window and handle
// pair. Does nothing before the strip exists.
void MainWindow::showNowPlaying(const std::string& title)
{
    if (!tooltips_ || !statusBar_) return;
    std::wstring text = widen(title);
    for (HWND part : {window_, statusBar_, progress_}) {
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        tool.hwnd = window_;
        tool.uId = reinterpret_cast<UINT_PTR>(part);
        tool.lpszText = text.data();
        SendMessageW(tooltips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    }
}

// SetTimer with the same identifier replaces a running tick timer instead of adding a second one.
void MainWindow::startTicking(int milliseconds) { SetTimer(window_, TickTimer, static_cast<UINT>(milliseconds), nullptr); }

void MainWindow::stopTicking() { KillTimer(window_, TickTimer); }

LRESULT CALLBACK MainWindow::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages that arrive before `build` stores the pointer, or after the destructor clears it,
    // go to the default handling.
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
}

LRESULT MainWindow::handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND:
        // Presses of the window's own buttons; commands without a control
        // (the dialog keys' IDOK and IDCANCEL) are not presses.
        if (HIWORD(wParam) == BN_CLICKED && lParam != 0 && events_.controlPressed)
            events_.controlPressed(LOWORD(wParam));
        return 0;
    case WM_CLOSE:
        // The window stays: the shell decides.
        if (events_.closeRequested) events_.closeRequested();
        return 0;
    // Timers other than TickTimer, and ticks with no handler, fall through to DefWindowProcW.
    case WM_TIMER:
        if (wParam == TickTimer && events_.tick) {
            events_.tick();
            return 0;
        }
        break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        // The option buttons' and PLAY's surroundings in the window's colour.
        SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
        return reinterpret_cast<LRESULT>(windowBrush());
    // Relays the strip after resizing, then lets the default handling run as well.
    case WM_SIZE:
        if (statusBar_) layoutStrip();
        break;
    case WM_DPICHANGED: {
        // The new dpi is the high word. The font is remade only in the picker layout, since the
        // strip uses none of its own.
        dpi_ = HIWORD(wParam);
        if (!inPlaybackLayout()) makeFont();
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        // Applies the suggested rectangle first, then re-places the picker controls, or the strip,
        // at the new scale.
        placeControls();
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace quenda::shell::win32
