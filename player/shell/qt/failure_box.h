// The Qt face's notice box: a warning box over the window, as a failing PLAY
// tells the listener why.
#pragma once

#include "shell/face.h"

class QWidget;

namespace quenda::shell {

// Shows `notice` in a modal box owned by `owner` (the main window), so that
// it sits over the picker: the heading in bold, the sentence under it with
// its address kept on one line, and the details behind the box's details
// button. Returns once the listener has dismissed it.
void showFailureBox(QWidget& owner, const Notice& notice);

// The box's object name, by which tests find it.
inline constexpr const char* FailureBoxObjectName = "playFailureBox";

}  // namespace quenda::shell
