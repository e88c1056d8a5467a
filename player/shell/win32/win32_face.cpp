#include "shell/win32/win32_face.h"

#include <commctrl.h>

#include <cstdio>

#include "shell/win32/text.h"

namespace quenda::shell::win32 {
namespace {

using TaskDialogIndirectCall = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The task dialog is only in version 6 of the common controls, which the
// manifest asks for; bound at run time so that the program still starts
// where only an older version is there.
TaskDialogIndirectCall taskDialogIndirect()
{
    HMODULE controls = GetModuleHandleW(L"comctl32.dll");
    if (!controls) return nullptr;
    const FARPROC found = GetProcAddress(controls, "TaskDialogIndirect");
    // Through void (*)(), the type that matches every function.
    return reinterpret_cast<TaskDialogIndirectCall>(reinterpret_cast<void (*)()>(found));
}

// A task dialog with an OK button: `heading` large over `text`, `details`
// behind its "See details" button. A message box has no room for details:
// where the task dialog cannot be had, it stands in without them.
void showTaskDialog(HINSTANCE instance, HWND owner, const wchar_t* title, PCWSTR icon, const std::wstring& heading,
                    const std::wstring& text, const std::wstring& details)
{
    if (const TaskDialogIndirectCall show = taskDialogIndirect()) {
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.hwndParent = owner;
        config.hInstance = instance;
        // Centred over its owner, when it has one, rather than the screen.
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | (owner ? TDF_POSITION_RELATIVE_TO_WINDOW : 0);
        config.dwCommonButtons = TDCBF_OK_BUTTON;
        config.pszWindowTitle = title;
        config.pszMainIcon = icon;
        config.pszMainInstruction = heading.empty() ? nullptr : heading.c_str();
        config.pszContent = text.c_str();
        config.pszExpandedInformation = details.empty() ? nullptr : details.c_str();
        if (SUCCEEDED(show(&config, nullptr, nullptr, nullptr))) return;
    }
    const std::wstring message = heading.empty() ? text : heading + L"\r\n\r\n" + text;
    const UINT iconStyle = icon == TD_WARNING_ICON ? MB_ICONWARNING : 0;
    MessageBoxW(owner, message.c_str(), title, MB_OK | iconStyle);
}

}  // namespace

Win32Face::Win32Face(HINSTANCE instance) : instance_(instance) {}

Win32Face::~Win32Face() = default;

void Win32Face::showPowerOnBox(const std::string& reason)
{
    showTaskDialog(instance_, window_ ? window_->handle() : nullptr, L"ERROR", nullptr, L"", L"Power on USB-DAC",
                   widen(reason));
}

void Win32Face::showNoticeBox(const Notice& notice)
{
    showTaskDialog(instance_, window_ ? window_->handle() : nullptr, widen(WindowTitle).c_str(), TD_WARNING_ICON,
                   widen(notice.heading), widen(notice.sentence), widen(notice.details));
}

HWND Win32Face::finalBoxOwner() const
{
    HWND foreground = GetForegroundWindow();
    DWORD process = 0;
    if (foreground) GetWindowThreadProcessId(foreground, &process);
    return process == GetCurrentProcessId() ? foreground : nullptr;
}

void Win32Face::showFinalBox(const std::string& text)
{
    // Task-modal: with an owner, the owner takes no input while the box is
    // up; without one, none of this thread's windows do.
    MessageBoxW(finalBoxOwner(), widen(text).c_str(), L"ERROR", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}

void Win32Face::endProcess()
{
    std::fflush(nullptr);
    // At once, with exit code 0: the pump and the convolution workers may be
    // inside the decoder or the memory library, so no library gets a say on
    // the way out (ExitProcess would run their detach code around them). The
    // system releases the windows, fonts, memory and threads.
    TerminateProcess(GetCurrentProcess(), 0);
    ExitProcess(0);
}

bool Win32Face::openPicker()
{
    window_ = MainWindow::create(instance_, WindowEvents{
                                                .controlPressed =
                                                    [this](int id) {
                                                        if (events_) events_->controlPressed(id);
                                                    },
                                                .closeRequested =
                                                    [this] {
                                                        if (events_) events_->closeRequested();
                                                    },
                                                .tick =
                                                    [this] {
                                                        if (events_) events_->tick();
                                                    },
                                            });
    return window_ != nullptr;
}

void Win32Face::appendTreeItem(const std::string& text, int level) { window_->appendTreeItem(text, level); }

std::string Win32Face::selectedTreeText() const { return window_->selectedTreeText(); }

bool Win32Face::isOptionSelected(int id) const { return window_->isOptionSelected(id); }

void Win32Face::enterPlaybackLayout(const std::string& title) { window_->enterPlaybackLayout(title); }

void Win32Face::leavePlaybackLayout() { window_->leavePlaybackLayout(); }

void Win32Face::setStripTitle(const std::string& title) { window_->setStripTitle(title); }

void Win32Face::setProgress(int value, int maximum) { window_->setProgress(value, maximum); }

void Win32Face::addStripNote(const std::string& text) { window_->addStripNote(text); }
void Win32Face::removeStripNote(const std::string& text) { window_->removeStripNote(text); }

void Win32Face::showNowPlaying(const NowPlayingView& view) { window_->showNowPlaying(view.title); }

void Win32Face::startTicking(int milliseconds) { window_->startTicking(milliseconds); }

void Win32Face::stopTicking()
{
    if (window_) window_->stopTicking();
}

void Win32Face::runEventLoop(FaceEvents& events)
{
    setEvents(&events);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Tab, the arrow keys and the space bar move between and press the
        // window's controls, as in a dialog.
        if (window_ && IsDialogMessageW(window_->handle(), &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    setEvents(nullptr);
}

}  // namespace quenda::shell::win32
