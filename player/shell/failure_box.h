// The Qt face of the play-failure notice: a warning box over the picker.
#pragma once

#include "shell/play_failure.h"

class QWidget;

namespace quenda::shell {

// Shows each notice in a modal box owned by `owner` (the main window), so
// that it sits over the picker: the station's title in bold, the sentence
// under it, and the decoder's own words behind the box's details button.
class QtPlayFailureBox : public PlayFailureNotices {
public:
    explicit QtPlayFailureBox(QWidget& owner) : owner_(owner) {}
    void show(const PlayFailureNotice& notice) override;

    // The box's object name, by which tests find it.
    static constexpr const char* ObjectName = "playFailureBox";

private:
    QWidget& owner_;
};

}  // namespace quenda::shell
