#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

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

// The signals whose default action ends the process (some with a core file),
// by name as far as the system has them; the real-time signals are added when
// the wait begins, since their range is only known at run time. Each of them
// that comes while the terminal is in raw mode gives the terminal back first
// and then ends the program as it always would: SIGTERM, SIGQUIT, a SIGINT
// sent by another program (Ctrl+C is an ordinary key here), an alarm, the
// user signals and the rest. SIGHUP says that the terminal has gone, so the
// wait ends as for any terminal that cannot be read, and the program with it,
// with status 0 as after every other run.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS, SIGFPE,  SIGUSR1,   SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGSYS, SIGPROF, SIGVTALRM,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

// The signals that stop the process by default (SIGSTOP aside, which cannot
// be caught). Each gives the terminal back before the program stops, and
// SIGCONT finds out where the program went on.
constexpr int STOP_SIGNALS[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// What the signal handlers need: the descriptor the wait reads, the mode the
// terminal had before the wait and the raw mode the wait reads in. All are set
// before the first handler is in place and stay until the last is gone again.
// Once a handler has closed the descriptor, to end the wait, it says so here.
int WaitTerminal = -1;
termios WaitSavedMode;
termios WaitRawMode;
volatile sig_atomic_t WaitTerminalClosed = 0;

// Every signal the wait handles, and what each did before.
sigset_t WaitSignals;
struct sigaction WaitPreviousActions[NSIG];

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

// Ends the wait from a signal handler: the read that waits for the key fails
// on the closed descriptor, interrupted or not yet begun.
void CloseWaitTerminal() {
    if (!WaitTerminalClosed) {
        close(WaitTerminal);
        WaitTerminalClosed = 1;
    }
}

// Takes up the wait again after a stop. Only a process in the terminal's
// foreground process group can read a key there; one that was continued in
// the background ends the wait, as a background job does from the start.
// Doing this twice changes nothing, so that SIGCONT may come after the stop's
// own handler has done it.
void ResumeWait() {
    if (WaitTerminalClosed)
        return;
    if (tcgetpgrp(WaitTerminal) == getpgrp()) {
        tcsetattr(WaitTerminal, TCSANOW, &WaitRawMode);
    } else {
        RestoreWaitMode();
        CloseWaitTerminal();
    }
}

extern "C" void EndWaitOnSignal(int number) {
    int savedErrno = errno;
    RestoreWaitMode();
    if (number == SIGHUP) {
        CloseWaitTerminal();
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

extern "C" void StopWaitOnSignal(int number) {
    int savedErrno = errno;
    RestoreWaitMode();
    // The stop itself is the default action, taken here: the signal is
    // raised again and unblocked, which stops the process until SIGCONT.
    // Blocked, it would wait for this handler to return, which would then
    // find it handled again and never stop. A process group without a parent
    // in the session to continue it (an orphaned one) is never stopped so:
    // the system discards the signal and the unblocking returns at once.
    struct sigaction fallback = {};
    struct sigaction own;
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, &own);
    (void)raise(number);
    // cppcheck takes raise for a call that never returns; with the signal
    // blocked it returns at once, leaving the signal pending.
    // cppcheck-suppress unreachableCode
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, number);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    sigprocmask(SIG_BLOCK, &just, nullptr);
    sigaction(number, &own, nullptr);
    ResumeWait();
    errno = savedErrno;
}

// A stop that nobody caught (SIGSTOP) is followed by SIGCONT all the same.
extern "C" void ResumeWaitOnSignal(int) {
    int savedErrno = errno;
    ResumeWait();
    errno = savedErrno;
}

int IsStopSignal(int number) {
    return std::find(std::begin(STOP_SIGNALS), std::end(STOP_SIGNALS), number) !=
                   std::end(STOP_SIGNALS)
               ? 1
               : 0;
}

// Puts a handler on every signal the wait handles, each blocking all of them
// while it runs. A signal that was ignored when the wait began stays ignored;
// SIGHUP, which the program ignores while it works, is the exception that
// ends the wait.
void InstallWaitHandlers() {
    sigemptyset(&WaitSignals);
    for (int number : ENDING_SIGNALS)
        sigaddset(&WaitSignals, number);
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        sigaddset(&WaitSignals, number);
#endif
    for (int number : STOP_SIGNALS)
        sigaddset(&WaitSignals, number);
    sigaddset(&WaitSignals, SIGCONT);
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&WaitSignals, number) != 1)
            continue;
        struct sigaction handler = {};
        if (number == SIGCONT)
            handler.sa_handler = ResumeWaitOnSignal;
        else if (IsStopSignal(number))
            handler.sa_handler = StopWaitOnSignal;
        else
            handler.sa_handler = EndWaitOnSignal;
        handler.sa_mask = WaitSignals;
        sigaction(number, nullptr, &WaitPreviousActions[number]);
        if (number == SIGHUP || WaitPreviousActions[number].sa_handler != SIG_IGN)
            sigaction(number, &handler, nullptr);
    }
}

void RemoveWaitHandlers() {
    for (int number = 1; number < NSIG; ++number) {
        if (sigismember(&WaitSignals, number) == 1)
            sigaction(number, &WaitPreviousActions[number], nullptr);
    }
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
    // that ends or stops the program never leaves the terminal in raw mode.
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    WaitTerminal = fd;
    WaitSavedMode = saved;
    WaitRawMode = raw;
    WaitTerminalClosed = 0;
    InstallWaitHandlers();
    if (tcsetattr(fd, TCSANOW, &raw) == 0) {
        unsigned char key[TERMINAL_KEY_MAX];
        int count = ReadByte(fd, &key[0]);
        if (count == 1 && !TerminalKeyComplete(key, count)) {
            // Take the rest of the key's sequence too, so that nothing of it
            // is left behind for the shell to read. A stop in between comes
            // back to this mode.
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = KEY_REST_TENTHS;
            sigset_t mask;
            sigprocmask(SIG_BLOCK, &WaitSignals, &mask);
            WaitRawMode = raw;
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            if (tcsetattr(fd, TCSANOW, &raw) == 0) {
                while (!TerminalKeyComplete(key, count) && ReadByte(fd, &key[count]))
                    ++count;
            }
        }
    }
    // A signal that comes while the mode is given back waits until the
    // handlers are gone, and then has its usual effect.
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &WaitSignals, &mask);
    if (!WaitTerminalClosed) {
        RestoreWaitMode();
        close(fd);
    }
    RemoveWaitHandlers();
    WaitTerminal = -1;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}
