// quenda-render's side of the process as a command-line program, in each
// system's own terms (process_posix.cpp, process_win32.cpp): its arguments,
// the terminal it reports to, and the user's interrupts.
#pragma once

#include <string>
#include <vector>

namespace quenda::render::process {

// The arguments as UTF-8, the program's name first. POSIX hands them over as
// they are; Windows as UTF-16, so that every file name survives.
std::vector<std::string> arguments(int argc, char** argv);

// Makes standard error take the program's messages and progress line as
// they are written (UTF-8, a carriage return, the erase-line sequence), and
// says whether it is a terminal that shows them as a progress line.
bool prepareProgressLine();

// Calls `interrupted` for every interrupt the user sends (SIGINT or SIGTERM;
// Ctrl-C or Ctrl-Break), on whichever thread the system uses; it may only
// touch lock-free atomics. A write that fails (a full file system, a reader
// that went away) then fails with its reason instead of ending the process.
void catchInterrupts(void (*interrupted)());

// How the help text and the messages name those interrupts.
extern const char* const kInterruptsHelp;  // "SIGINT or SIGTERM (Ctrl-C)"
extern const char* const kInterruptName;   // "signal"

}  // namespace quenda::render::process
