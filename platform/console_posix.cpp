#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

int StdoutIsConsole() {
    static int terminal = -1;
    if (terminal < 0)
        terminal = isatty(STDOUT_FILENO) ? 1 : 0;
    return terminal;
}

void ConsoleWaitKey() {
    // The controlling terminal itself, so that a redirected standard input is
    // never consumed.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    termios saved;
    if (tcgetattr(fd, &saved) != 0) {
        close(fd);
        return;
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
    tcsetattr(fd, TCSANOW, &saved);
    close(fd);
}
