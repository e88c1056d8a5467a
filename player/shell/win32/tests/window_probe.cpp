// The window tests' eyes inside Wine: what Windows itself says about another
// program's top-level window, found by its exact title. xdotool moves the
// pointer and clicks; this reads what X cannot tell (client sizes, control
// identifiers and texts, owners) and finds where to click.
//   window_probe describe TITLE   the window, then each child control
//   window_probe closebox TITLE   the screen point of the window's close box
//   window_probe count TITLE ID   the number of items in the tree with that identifier
//   window_probe selected TITLE ID  1 when an item of that tree is selected, else 0
//   window_probe progress TITLE   the position and the maximum of the window's progress bar
// A TITLE of the form "box:TITLE" names a dialog or message box only (the
// class #32770), "window:TITLE" anything else: a box may be titled as the
// main window is.
// Prints UTF-8; exits 1 when no visible window has that title.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string utf8(const std::wstring& text)
{
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// CR and LF as the two characters \r and \n, so that every item is one line.
std::string oneLine(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::wstring windowText(HWND window)
{
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::string classOf(HWND window)
{
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return utf8(name);
}

HWND findWindow(std::wstring title)
{
    struct Search {
        std::wstring title;
        int box = -1;  // 1: boxes only, 0: no boxes, -1: any window
        HWND found = nullptr;
    } search;
    search.title = title;
    for (const auto& [prefix, box] : {std::pair{std::wstring(L"box:"), 1}, std::pair{std::wstring(L"window:"), 0}})
        if (title.rfind(prefix, 0) == 0) {
            search.box = box;
            search.title = title.substr(prefix.size());
        }
    EnumWindows(
        [](HWND window, LPARAM data) {
            auto* s = reinterpret_cast<Search*>(data);
            if (s->box >= 0 && (classOf(window) == "#32770") != (s->box == 1)) return TRUE;
            if (IsWindowVisible(window) && windowText(window) == s->title) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void describe(HWND window)
{
    RECT outer{}, client{};
    GetWindowRect(window, &outer);
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    HWND owner = GetWindow(window, GW_OWNER);
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    std::printf("window client %ldx%ld at %ld,%ld outer %ld,%ld,%ld,%ld enabled %d toolwindow %d sizable %d "
                "minimize %d maximize %d\n",
                client.right, client.bottom, origin.x, origin.y, outer.left, outer.top, outer.right, outer.bottom,
                IsWindowEnabled(window) ? 1 : 0, (exStyle & WS_EX_TOOLWINDOW) ? 1 : 0,
                (style & WS_THICKFRAME) ? 1 : 0, (style & WS_MINIMIZEBOX) ? 1 : 0, (style & WS_MAXIMIZEBOX) ? 1 : 0);
    std::printf("owner %s\n", owner ? oneLine(utf8(windowText(owner))).c_str() : "(none)");
    if (owner) std::printf("owner enabled %d\n", IsWindowEnabled(owner) ? 1 : 0);
    std::vector<HWND> children;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM list) {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    for (HWND child : children) {
        RECT r{};
        GetWindowRect(child, &r);
        const auto childStyle = static_cast<DWORD>(GetWindowLongPtrW(child, GWL_STYLE));
        const bool icon = classOf(child) == "Static" && (childStyle & SS_TYPEMASK) == SS_ICON;
        std::printf("child %s id %d visible %d icon %d at %ld,%ld,%ld,%ld text %s\n", classOf(child).c_str(),
                    GetDlgCtrlID(child), IsWindowVisible(child) ? 1 : 0, icon ? 1 : 0, r.left, r.top, r.right,
                    r.bottom, oneLine(utf8(windowText(child))).c_str());
    }
}

// The close box: the point on the title bar where the window itself answers
// HTCLOSE, searched from the right.
bool closeBox(HWND window)
{
    RECT outer{};
    GetWindowRect(window, &outer);
    POINT client{0, 0};
    ClientToScreen(window, &client);
    for (LONG y = outer.top + 1; y < client.y; ++y)
        for (LONG x = outer.right - 1; x > outer.left; --x)
            if (SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(x, y)) == HTCLOSE) {
                // The middle of the box: its run along this row, and its rows.
                LONG left = x;
                while (left > outer.left && SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(left - 1, y)) == HTCLOSE)
                    --left;
                LONG bottom = y;
                while (bottom + 1 < client.y &&
                       SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(x, bottom + 1)) == HTCLOSE)
                    ++bottom;
                std::printf("%ld %ld\n", (left + x) / 2, (y + bottom) / 2);
                return true;
            }
    return false;
}

// The window's progress bar, wherever it lies among its descendants (the
// strip's sits in its status bar).
HWND progressBar(HWND window)
{
    HWND found = nullptr;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM result) {
            if (classOf(child) != "msctls_progress32") return TRUE;
            *reinterpret_cast<HWND*>(result) = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_probe describe|closebox|count|selected|progress TITLE [ID]\n");
        return 2;
    }
    const std::wstring command = argv[1];
    HWND window = findWindow(argv[2]);
    if (!window) return 1;
    if (command == L"describe") {
        describe(window);
        return 0;
    }
    if (command == L"closebox") return closeBox(window) ? 0 : 1;
    if (command == L"progress") {
        HWND bar = progressBar(window);
        if (!bar) return 1;
        std::printf("%ld %ld\n", static_cast<long>(SendMessageW(bar, PBM_GETPOS, 0, 0)),
                    static_cast<long>(SendMessageW(bar, PBM_GETRANGE, FALSE, 0)));
        return 0;
    }
    if ((command == L"count" || command == L"selected") && argc == 4) {
        HWND tree = GetDlgItem(window, _wtoi(argv[3]));
        if (!tree) return 1;
        if (command == L"count")
            std::printf("%ld\n", static_cast<long>(SendMessageW(tree, TVM_GETCOUNT, 0, 0)));
        else
            std::printf("%d\n", SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0) != 0 ? 1 : 0);
        return 0;
    }
    return 2;
}
