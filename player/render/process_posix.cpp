#include "process.h"

#include <unistd.h>

#include <csignal>

namespace quenda::render::process {

namespace {

void (*gInterrupted)() = nullptr;

extern "C" void OnSignal(int) { gInterrupted(); }

}  // namespace

const char* const kInterruptsHelp = "SIGINT or SIGTERM (Ctrl-C)";
const char* const kInterruptName = "signal";

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool prepareProgressLine() { return ::isatty(STDERR_FILENO) == 1; }

void catchInterrupts(void (*interrupted)())
{
    gInterrupted = interrupted;
    // No SA_RESTART: a signal also ends a wait for a FIFO's reader.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A file size limit then fails the write (EFBIG) instead of killing the
    // process; a reader that goes away fails it with EPIPE.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace quenda::render::process
