#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/console.h"
#include "platform/console_output.h"
#include "platform/keys.h"

namespace {

// How long the rest of a key's byte sequence may take to arrive, in tenths of
// a second. Terminals send a whole escape sequence at once; a lone ESC key is
// followed by nothing.
constexpr cc_t KEY_REST_TENTHS = 1;

// Reads one byte; returns 1 when one arrived, 0 on timeout, end or error.
int ReadByte(int fd, unsigned char* byte) {
    for (;;) {
        ssize_t n = read(fd, byte, 1);
        if (n == 1)
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}

// The signals that may end the program while it waits for the key, with the
// terminal in raw mode. SIGTERM, SIGQUIT and the others that end a process by
// default (SIGINT sent by another program, as Ctrl+C is an ordinary key here;
// an alarm; the user signals) end it as they always would, once the terminal
// has its mode back. SIGHUP says that the terminal has gone, so
// the wait ends as for any terminal that cannot be read, and the program with
// it, with status 0 as after every other run.
constexpr int WAIT_SIGNALS[] = {SIGTERM, SIGQUIT, SIGINT, SIGALRM, SIGUSR1, SIGUSR2, SIGHUP};
constexpr int WAIT_SIGNAL_COUNT = sizeof WAIT_SIGNALS / sizeof WAIT_SIGNALS[0];

// What the signal handler needs in order to give the terminal back: the
// descriptor the wait reads and the mode the terminal had before it. Both are
// set before the mode is changed and stay until the handler is gone again.
int WaitTerminal = -1;
termios WaitSavedMode;

// Gives the terminal the mode it had before the wait. That is allowed even
// to a process that has been moved to the background meanwhile: with SIGTTOU
// blocked the system makes the change instead of stopping the process. Safe
// in a signal handler.
void RestoreWaitMode() {
    sigset_t stop;
    sigset_t previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    sigprocmask(SIG_BLOCK, &stop, &previous);
    tcsetattr(WaitTerminal, TCSANOW, &WaitSavedMode);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

extern "C" void EndWaitOnSignal(int number) {
    int savedErrno = errno;
    RestoreWaitMode();
    if (number == SIGHUP) {
        // The read that waits for the key fails on the closed descriptor,
        // interrupted or not yet begun, and the wait ends there.
        close(WaitTerminal);
    } else {
        // The signal stays blocked until this handler returns, and is then
        // taken with its default action.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(number, &fallback, nullptr);
        (void)raise(number);
    }
    errno = savedErrno;
}

// Blocks or unblocks the wait's signals; returns the mask as it was.
sigset_t MaskWaitSignals(int how) {
    sigset_t signals;
    sigset_t previous;
    sigemptyset(&signals);
    for (int number : WAIT_SIGNALS)
        sigaddset(&signals, number);
    sigprocmask(how, &signals, &previous);
    return previous;
}

}  // namespace

int StdoutIsConsole() {
    static int terminal = -1;
    if (terminal < 0)
        terminal = isatty(STDOUT_FILENO) ? 1 : 0;
    return terminal;
}

// A text-mode stream changes nothing here.
void StdoutWriteUnchanged(const char* bytes, int length) {
    (void)std::fwrite(bytes, 1, static_cast<std::size_t>(length), stdout);
}

void ConsoleWaitKey() {
    // The whole output is in its file or pipe before the program waits, also
    // when nobody ever presses the key.
    (void)std::fflush(stdout);
    // The controlling terminal itself, so that a redirected standard input is
    // never consumed.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    termios saved;
    // A process outside the terminal's foreground process group, such as a
    // background job, cannot read a key there, and the system would stop it
    // for changing the terminal's mode; for it the wait ends at once.
    if (tcgetattr(fd, &saved) != 0 || tcgetpgrp(fd) != getpgrp()) {
        close(fd);
        return;
    }
    // The handlers are in place before the mode changes, so that a signal
    // that ends the program never leaves the terminal in raw mode. A signal
    // that was ignored when the wait began stays ignored.
    WaitTerminal = fd;
    WaitSavedMode = saved;
    struct sigaction previous[WAIT_SIGNAL_COUNT];
    for (int i = 0; i < WAIT_SIGNAL_COUNT; ++i) {
        struct sigaction handler = {};
        handler.sa_handler = EndWaitOnSignal;
        sigemptyset(&handler.sa_mask);
        for (int number : WAIT_SIGNALS)
            sigaddset(&handler.sa_mask, number);
        sigaction(WAIT_SIGNALS[i], nullptr, &previous[i]);
        if (WAIT_SIGNALS[i] == SIGHUP || previous[i].sa_handler != SIG_IGN)
            sigaction(WAIT_SIGNALS[i], &handler, nullptr);
    }
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) == 0) {
        unsigned char key[TERMINAL_KEY_MAX];
        int count = ReadByte(fd, &key[0]);
        if (count == 1 && !TerminalKeyComplete(key, count)) {
            // Take the rest of the key's sequence too, so that nothing of it
            // is left behind for the shell to read.
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = KEY_REST_TENTHS;
            if (tcsetattr(fd, TCSANOW, &raw) == 0) {
                while (!TerminalKeyComplete(key, count) && ReadByte(fd, &key[count]))
                    ++count;
            }
        }
    }
    // A signal that comes while the mode is given back waits until the
    // handlers are gone, and then has its usual effect.
    sigset_t mask = MaskWaitSignals(SIG_BLOCK);
    RestoreWaitMode();
    for (int i = 0; i < WAIT_SIGNAL_COUNT; ++i)
        sigaction(WAIT_SIGNALS[i], &previous[i], nullptr);
    close(fd);
    WaitTerminal = -1;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}
