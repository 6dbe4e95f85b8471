// Child processes on POSIX systems. Each child's output goes to a
// pseudo-terminal in raw mode (opened without becoming anyone's controlling
// terminal) or a pipe; the child starts a session of its own, so that it has
// no controlling terminal, and so that its process group can be ended as a
// whole. A self-pipe written by the signal handler wakes the poll loop.
//
// A child inherits its standard input, output and error and nothing else:
// every other descriptor is marked close-on-exec in the child before exec,
// whoever opened it (this program, a library, the program that started this
// one). The limit on open files is raised for the many channels of a run,
// and each child is given the limit back that this program was started
// with, since a program may rely on it (select() cannot watch descriptors
// past FD_SETSIZE).
//
// A child outlives this program: nothing ends it when this program dies
// (no parent-death signal; it has no terminal that could hang up, and it
// ignores SIGHUP and SIGPIPE, so that its output channel closing does not end
// it), because a device whose flash is cut short may never boot again. A
// child does not run its program before this program has let it, so that no
// device is started once this program has gone.
//
// A child's output has ended once the child has ended and a read after that
// finds nothing more. This program keeps the child's end of the channel open
// until then, so the end is never told by the channel closing: a
// pseudo-terminal hands written bytes to its other side later, in the
// kernel's own time, and its reader can be told that the other side has
// closed while the last bytes are still on their way (the child's closing
// text lost). Whatever the child wrote before it ended is waiting by the
// time its end is seen, and a read of a terminal takes in all that is on its
// way before it says that nothing is there. A process that the child left
// behind, holding the channel, does not hold up the end either.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file_identity.h"
#include "platform/process.h"

extern char** environ;

namespace {

// The descriptors that one running child takes here: both ends of its output
// channel and its transcript; a start takes four more for a moment (the
// pipes that report a failed exec and let the child go), and the program's
// own files and those of the C library take the reserve. What is open
// already when the run starts (the standard three, and whatever the caller
// left open) is counted apart: the limit bounds a descriptor's number, and
// the caller's take the lowest ones.
constexpr rlim_t FILES_PER_CHILD = 3;
constexpr rlim_t FILES_RESERVE = 32;

struct Child {
    pid_t pid = -1;
    int fd = -1;      // the read side of its output; -1 once ended
    int held = -1;    // the child's side of it, kept open until then
    int running = 0;  // not waited for yet
};

std::vector<Child> Children;
volatile sig_atomic_t Requests = 0;
// The signals that count as stop requests, in the order of the handlers kept.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
int WakeRead = -1;
int WakeWrite = -1;
rlimit CallerFiles;
int HaveCallerFiles = 0;
rlim_t FilesMost = 0;  // the limit raised, for the child's loop without close_range

void OnStopSignal(int number) {
    int saved = errno;
    // Hang-ups, however many arrive (a dropped ssh session often sends two),
    // are one first request together: with the terminal gone nobody is left
    // to mean a second one.
    if (number != SIGHUP)
        Requests = Requests + 1;
    else if (Requests == 0)
        Requests = 1;
    if (WakeWrite >= 0) {
        char byte = 1;
        (void)!write(WakeWrite, &byte, 1);
    }
    errno = saved;
}

// A child has ended: the poll loop wakes to read the rest of its output.
void OnChildEnded(int) {
    int saved = errno;
    if (WakeWrite >= 0) {
        char byte = 1;
        (void)!write(WakeWrite, &byte, 1);
    }
    errno = saved;
}

// Whether the child has ended, leaving it to be waited for.
int ChildEnded(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR)
            return 1;
    }
    return info.si_pid != 0 ? 1 : 0;
}

// Whether the failure in errno is one that passes once another child has
// ended: too many open files here or in the system, or too many processes.
int NoRoom(int error) {
    return error == EMFILE || error == ENFILE || error == EAGAIN;
}

// 1, or 0 with the reason in *why and errno kept.
int OpenTerminal(int* master, int* slave, std::string* why) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) {
        int error = errno;
        *why = std::string("cannot open a pseudo-terminal (/dev/ptmx): ") + std::strerror(error);
        if (*master >= 0)
            close(*master);
        errno = error;
        return 0;
    }
    char name[PATH_MAX];
    if (ptsname_r(*master, name, sizeof name) != 0 ||
        (*slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        int error = errno;
        *why = std::string("cannot open a pseudo-terminal (/dev/pts): ") + std::strerror(error);
        close(*master);
        errno = error;
        return 0;
    }
    // Raw: the bytes pass as written, a line end is not made CR LF, and
    // nothing typed is echoed or turned into signals.
    termios mode;
    if (tcgetattr(*slave, &mode) == 0) {
        cfmakeraw(&mode);
        (void)tcsetattr(*slave, TCSANOW, &mode);
    }
    return 1;
}

// The most open files that the system lets any process have, or
// RLIM_INFINITY where it does not say: a soft limit above it is refused even
// when the hard limit is unlimited.
rlim_t SystemFilesMost() {
    rlim_t most = RLIM_INFINITY;
    int file = open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
        char text[32] = "";
        ssize_t got = read(file, text, sizeof text - 1);
        close(file);
        if (got > 0) {
            text[got] = '\0';
            unsigned long long value = std::strtoull(text, nullptr, 10);
            if (value > 0)
                most = static_cast<rlim_t>(value);
        }
    }
    return most;
}

// The descriptors open now below the limit, looked up in /proc/self/fd, or
// tried one by one where that cannot be read.
rlim_t OpenDescriptors(rlim_t limit) {
    rlim_t count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder != nullptr) {
        int own = dirfd(folder);
        while (dirent* entry = readdir(folder)) {
            char* end = nullptr;
            unsigned long number = std::strtoul(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && static_cast<int>(number) != own &&
                number < limit)
                ++count;
        }
        closedir(folder);
        return count;
    }
    constexpr rlim_t TRIED_MOST = 65536;
    for (rlim_t fd = 0; fd < limit && fd < TRIED_MOST; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
            ++count;
    }
    return count;
}

// What the child tells through its report pipe when it cannot run its
// program: the step that failed, and errno then.
constexpr int STEP_SETUP = 1;  // its standard input, output and error
constexpr int STEP_EXEC = 2;

// In the child, between fork and exec: every descriptor past the standard
// three closes at exec.
void CloseOthersOnExec() {
#ifdef CLOSE_RANGE_CLOEXEC
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    for (rlim_t fd = 3; fd < FilesMost && fd <= static_cast<rlim_t>(INT_MAX); ++fd)
        (void)fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace

int ChildrenPrepare(int count) {
    int fits = count;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        CallerFiles = limit;
        HaveCallerFiles = 1;
        rlim_t most = SystemFilesMost();
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < most)
            most = limit.rlim_max;
        if (most != RLIM_INFINITY && most > limit.rlim_cur) {
            rlimit raised = limit;
            raised.rlim_cur = most;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
                limit = raised;
        }
        FilesMost = limit.rlim_cur == RLIM_INFINITY ? static_cast<rlim_t>(INT_MAX) : limit.rlim_cur;
        rlim_t taken = OpenDescriptors(FilesMost) + FILES_RESERVE;
        rlim_t room = FilesMost > taken ? (FilesMost - taken) / FILES_PER_CHILD : 0;
        if (room < static_cast<rlim_t>(count))
            fits = static_cast<int>(room);
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        WakeRead = wake[0];
        WakeWrite = wake[1];
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int number : STOP_SIGNALS) {
        // A hang-up or interrupt ignored from the start (nohup, a background
        // job of a shell without job control) stays ignored, as the one who
        // started the program asked.
        struct sigaction before;
        if (number != SIGTERM && sigaction(number, nullptr, &before) == 0 &&
            before.sa_handler == SIG_IGN)
            continue;
        sigaction(number, &action, nullptr);
    }
    // A child's end wakes the wait as its output does; the calls that this
    // interrupts go on by themselves.
    struct sigaction ended;
    std::memset(&ended, 0, sizeof ended);
    ended.sa_handler = OnChildEnded;
    sigemptyset(&ended.sa_mask);
    ended.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &ended, nullptr);
    // Output to a reader that has gone must not end the program before its
    // children have finished and the results are written.
    (void)signal(SIGPIPE, SIG_IGN);
    return fits;
}

int TerminalsAvailable(std::string* why) {
    int master = -1;
    int slave = -1;
    if (!OpenTerminal(&master, &slave, why))
        return 0;
    close(slave);
    close(master);
    return 1;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of the declaration.
int ChildStart(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               int live, std::string* why) {
    int master = -1;
    int slave = -1;
    if (live) {
        if (!OpenTerminal(&master, &slave, why))
            return NoRoom(errno) ? CHILD_NO_ROOM : -1;
    } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            int error = errno;
            *why = std::string("cannot make a pipe: ") + std::strerror(error);
            return NoRoom(error) ? CHILD_NO_ROOM : -1;
        }
        master = ends[0];
        slave = ends[1];
    }
    // The child tells through report why its program could not be run (it
    // may find no descriptor for its standard input, say); it
    // waits for a byte on go before running it, and gives up when go closes
    // without one, as it does when this program dies first.
    int report[2];
    int go[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        int error = errno;
        *why = std::string("cannot make a pipe: ") + std::strerror(error);
        close(master);
        close(slave);
        return NoRoom(error) ? CHILD_NO_ROOM : -1;
    }
    if (pipe2(go, O_CLOEXEC) != 0) {
        int error = errno;
        *why = std::string("cannot make a pipe: ") + std::strerror(error);
        close(master);
        close(slave);
        close(report[0]);
        close(report[1]);
        return NoRoom(error) ? CHILD_NO_ROOM : -1;
    }
    // exec takes the words as writable, and does not write to them.
    std::vector<char*> words(argv.size() + 1, nullptr);
    std::transform(argv.begin(), argv.end(), words.begin(),
                   [](const std::string& word) { return const_cast<char*>(word.c_str()); });
    // The child's environment, made here: between fork and exec nothing may
    // allocate, and this program's own environment stays as it is.
    std::vector<std::string> changed;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (std::none_of(environment.begin(), environment.end(), [&](const std::string& change) {
                return change.substr(0, change.find('=')) == name;
            }))
            changed.push_back(text);
    }
    std::copy_if(environment.begin(), environment.end(), std::back_inserter(changed),
                 [](const std::string& change) { return change.find('=') != std::string::npos; });
    std::vector<char*> variables(changed.size() + 1, nullptr);
    std::transform(changed.begin(), changed.end(), variables.begin(),
                   [](std::string& text) { return text.data(); });

    pid_t pid = fork();
    if (pid == 0) {
        // Between fork and exec only calls that are safe there.
        setsid();
        // Not close-on-exec: should it get number 0, dup2 leaves it as it is.
        // Any higher number closes at exec with the others.
        int empty = open("/dev/null", O_RDONLY);
        if (empty < 0 || dup2(empty, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) {
            int failed[2] = {STEP_SETUP, errno};
            (void)!write(report[1], failed, sizeof failed);
            _exit(127);
        }
        CloseOthersOnExec();
        if (HaveCallerFiles)
            (void)setrlimit(RLIMIT_NOFILE, &CallerFiles);
        (void)signal(SIGPIPE, SIG_IGN);
        (void)signal(SIGHUP, SIG_IGN);
        (void)signal(SIGINT, SIG_DFL);
        (void)signal(SIGTERM, SIG_DFL);
        close(go[1]);
        char byte = 0;
        ssize_t got = 0;
        do {
            got = read(go[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1)
            _exit(127);
        execvpe(words[0], words.data(), variables.data());
        int failed[2] = {STEP_EXEC, errno};
        (void)!write(report[1], failed, sizeof failed);
        _exit(127);
    }
    close(report[1]);
    close(go[0]);
    if (pid < 0) {
        int error = errno;
        *why = std::string("cannot start a process: ") + std::strerror(error);
        close(slave);
        close(master);
        close(report[0]);
        close(go[1]);
        return NoRoom(error) ? CHILD_NO_ROOM : -1;
    }
    // A child that failed to set itself up has gone already; the byte then
    // goes nowhere (SIGPIPE is ignored).
    char byte = 1;
    (void)!write(go[1], &byte, 1);
    close(go[1]);
    int failed[2] = {0, 0};
    ssize_t got = 0;
    do {
        got = read(report[0], failed, sizeof failed);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failed)) {
        int setup = failed[0] == STEP_SETUP;
        *why = (setup ? "cannot set up the process for " : "cannot run ") + argv[0] + ": " +
               std::strerror(failed[1]);
        close(slave);
        close(master);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        // Its program never ran: a start later, with more room, may succeed.
        return setup && NoRoom(failed[1]) ? CHILD_NO_ROOM : -1;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    Child child;
    child.pid = pid;
    child.fd = master;
    child.held = slave;
    child.running = 1;
    for (std::size_t i = 0; i < Children.size(); ++i) {
        if (Children[i].pid < 0) {
            Children[i] = child;
            return static_cast<int>(i);
        }
    }
    Children.push_back(child);
    return static_cast<int>(Children.size() - 1);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of the declaration.
int ChildStartCommand(const std::string& command, const std::vector<std::string>& environment,
                      std::string* why) {
    // ChildStart puts the child in a session, and so a process group, of
    // its own, which whatever the shell starts joins.
    return ChildStart({"/bin/sh", "-c", command}, environment, 0, why);
}

void ChildrenWait(int milliseconds) {
    std::vector<pollfd> watched;
    if (WakeRead >= 0)
        watched.push_back({WakeRead, POLLIN, 0});
    for (const Child& child : Children) {
        if (child.fd >= 0)
            watched.push_back({child.fd, POLLIN, 0});
    }
    if (poll(watched.data(), watched.size(), milliseconds) > 0 && WakeRead >= 0 &&
        (watched[0].revents & POLLIN) != 0) {
        char bytes[64];
        while (read(WakeRead, bytes, sizeof bytes) > 0) {
        }
    }
}

void ChildrenPause(int milliseconds) {
    // Only the pipe of stop requests and ended children is watched, and it is
    // left to ChildrenWait to empty.
    if (WakeRead < 0) {
        (void)poll(nullptr, 0, milliseconds);
        return;
    }
    pollfd wake = {WakeRead, POLLIN, 0};
    (void)poll(&wake, 1, milliseconds);
}

int ChildRead(int child, char* buffer, int size) {
    Child& entry = Children[static_cast<std::size_t>(child)];
    if (entry.fd < 0)
        return -1;
    // Looked at before the read: what the child wrote before it ended is
    // found by this read.
    int ended = ChildEnded(entry.pid);
    for (;;) {
        ssize_t got = read(entry.fd, buffer, static_cast<std::size_t>(size));
        if (got > 0)
            return static_cast<int>(got);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !ended)
            return 0;
        // Nothing more from a child that has ended, or a channel that fails.
        close(entry.fd);
        entry.fd = -1;
        if (entry.held >= 0) {
            close(entry.held);
            entry.held = -1;
        }
        return -1;
    }
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of the declaration.
void ChildFinish(int child, int* signalled, int* status) {
    Child& entry = Children[static_cast<std::size_t>(child)];
    if (entry.fd >= 0) {
        close(entry.fd);
        entry.fd = -1;
    }
    if (entry.held >= 0) {
        close(entry.held);
        entry.held = -1;
    }
    // Whatever the child left behind in its process group goes with it. The
    // group is ended while the child is still there to be waited for, so
    // that its number cannot have gone to another group yet.
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(entry.pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    kill(-entry.pid, SIGKILL);
    int how = 0;
    pid_t got = 0;
    do {
        got = waitpid(entry.pid, &how, 0);
    } while (got < 0 && errno == EINTR);
    *signalled = got == entry.pid && WIFSIGNALED(how) ? 1 : 0;
    *status = *signalled ? WTERMSIG(how) : (got == entry.pid ? WEXITSTATUS(how) : 127);
    entry.pid = -1;
    entry.running = 0;
}

void ChildKill(int child) {
    const Child& entry = Children[static_cast<std::size_t>(child)];
    if (entry.pid > 0 && entry.running)
        kill(-entry.pid, SIGKILL);
}

int StopRequests() {
    return Requests;
}

int SystemEnding() {
    return 0;
}

void EndingWritten() {}

double ClockSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string ProgramFolder() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    std::string text(path, static_cast<std::size_t>(length));
    std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? "" : text.substr(0, slash + 1);
}

std::string ProgramFileName(const char* name) {
    return name;
}

int ProgramExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

int OutputIsLiveTerminal(int* rows) {
    *rows = 24;
    if (!isatty(STDOUT_FILENO))
        return 0;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0)
        return 0;
    winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
        *rows = size.ws_row;
    return 1;
}

int MakeFolder(const std::string& path) {
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        std::string done = path.substr(0, slash);
        if (!done.empty() && mkdir(done.c_str(), 0777) != 0 && errno != EEXIST)
            return 0;
        at = slash + 1;
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return 0;
    // A file of that name is in the way; errno would still tell of the
    // mkdir that found it there.
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return 0;
    }
    return 1;
}

int IsFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int FolderList(const std::string& path, std::vector<std::string>* names) {
    names->clear();
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr)
        return 0;
    errno = 0;
    while (const dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
    }
    int failed = errno;
    (void)closedir(folder);
    std::sort(names->begin(), names->end());
    errno = failed;
    return failed == 0;
}

std::string DefaultHistoryFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/trelvo/runs";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return std::string(home) + "/.local/state/trelvo/runs";
    return "";
}

std::string DefaultHistoryUnnamed() {
    return "neither XDG_STATE_HOME nor HOME names a folder for it";
}

int FolderWritable(const std::string& path) {
    std::string at = path;
    for (;;) {
        struct stat info;
        if (stat(at.empty() ? "." : at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                errno = ENOTDIR;
                return 0;
            }
            return access(at.empty() ? "." : at.c_str(), W_OK | X_OK) == 0;
        }
        if (errno != ENOENT)
            return 0;
        while (!at.empty() && at.back() == '/')
            at.pop_back();
        std::size_t slash = at.rfind('/');
        if (slash == std::string::npos)
            at.clear();
        else
            at.resize(slash == 0 ? 1 : slash);
    }
}

namespace {

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

int FileReplaceable(const std::string& path, std::string* target) {
    // What the path names in the end (/dev/stdout is a pipe or a terminal,
    // say) decides; a path to nothing yet, through links or not, is made.
    struct stat end;
    if (stat(path.c_str(), &end) == 0 ? !S_ISREG(end.st_mode) : errno != ENOENT)
        return 0;
    std::vector<LinkMet> links;
    return FollowPath(path, target, &links);
}

int FileIsPipe(const std::string& path, int* writable) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode))
        return 0;
    *writable = access(path.c_str(), W_OK) == 0;
    return 1;
}

std::FILE* FileWriteNoWait(const std::string& path) {
    // O_TRUNC empties a regular file and is ignored by FIFOs and devices.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a path, then what goes in it.
int FileReplace(const std::string& target, const std::string& text, std::string* why) {
    std::string folder = FolderOf(target);
    std::string name = target.substr(folder.size());
    std::vector<char> temporary(folder.begin(), folder.end());
    std::string pattern = "." + name + ".XXXXXX";
    temporary.insert(temporary.end(), pattern.begin(), pattern.end());
    temporary.push_back('\0');
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        *why = std::strerror(errno);
        return 0;
    }
    // A file that is there keeps its permissions; a new one gets those that
    // opening it would have given it.
    struct stat info;
    mode_t mode = 0;
    int error = 0;
    if (stat(target.c_str(), &info) == 0) {
        mode = info.st_mode & 07777;
        // Root's new file would be root's; the file stays its owner's. The
        // owner first, since a change of owner may clear the mode's set-id
        // bits.
        if (geteuid() == 0 && fchown(fd, info.st_uid, info.st_gid) != 0)
            error = errno;
    } else {
        mode_t mask = umask(0);
        (void)umask(mask);
        mode = 0666 & ~mask;
    }
    if (error == 0 && fchmod(fd, mode) != 0)
        error = errno;
    std::size_t at = 0;
    while (error == 0 && at < text.size()) {
        ssize_t wrote = write(fd, text.data() + at, text.size() - at);
        if (wrote < 0 && errno != EINTR)
            error = errno;
        at += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary.data(), target.c_str()) == 0)
        return 1;
    *why = std::strerror(error != 0 ? error : errno);
    (void)unlink(temporary.data());
    return 0;
}

std::string HostName() {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

std::string UserName() {
    const passwd* entry = getpwuid(geteuid());
    if (entry != nullptr && entry->pw_name != nullptr)
        return entry->pw_name;
    const char* logname = std::getenv("LOGNAME");
    return logname != nullptr ? logname : std::to_string(geteuid());
}

std::string PathIn(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
}

int MakeNewFolder(const std::string& path) {
    return mkdir(path.c_str(), 0777) == 0;
}

void RemoveEmptyFolder(const std::string& path) {
    (void)rmdir(path.c_str());
}

namespace {

std::string CopyFolder;
std::string CopyPath;

// The first folder on the way to folder (itself included) in which another
// user could rename or replace what this user made, or "". In such a folder
// the private folder could be moved aside and another put in its place,
// holding other bytes, between the check run and the devices' runs.
// *resolved is the folder with its links followed: the copy is made by that
// name, so that a link on the way cannot be pointed elsewhere afterwards.
std::string FolderOthersCanChange(const std::string& folder, std::string* resolved) {
    *resolved = folder;
    char* real = realpath(folder.c_str(), nullptr);
    if (real == nullptr)
        return "";  // mkdtemp then says why the folder cannot be used
    std::string at = real;
    std::free(real);
    *resolved = at;
    for (;;) {
        struct stat facts;
        if (stat(at.c_str(), &facts) != 0)
            return "";
        // The sticky bit (as on /tmp) lets only the owner of an entry
        // rename or remove it.
        int othersWrite = (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
                          (facts.st_mode & S_ISVTX) == 0;
        if (othersWrite || (facts.st_uid != 0 && facts.st_uid != geteuid()))
            return at;
        if (at == "/")
            return "";
        std::size_t slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the copy's path, then why there is none.
int PrivateCopyMake(const std::string& bytes, std::string* path, std::string* why) {
    const char* base = std::getenv("TMPDIR");
    std::string folder = base != nullptr && base[0] == '/' ? base : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    std::string resolved;
    std::string opened = FolderOthersCanChange(folder, &resolved);
    if (!opened.empty()) {
        *why = opened + " can be changed by other users (write access without the sticky bit, or "
                      "another owner), who could put other bytes in the copy's place";
        return 0;
    }
    std::string pattern = resolved + (resolved == "/" ? "" : "/") + "trelvo-fleet-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder with mode 0700, whatever the umask.
    if (mkdtemp(name.data()) == nullptr) {
        *why = "cannot make a folder in " + folder + ": " + std::strerror(errno);
        return 0;
    }
    CopyFolder = name.data();
    CopyPath = CopyFolder + "/image.rom";
    int fd = open(CopyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    int error = fd < 0 ? errno : 0;
    std::size_t at = 0;
    while (error == 0 && at < bytes.size()) {
        ssize_t wrote = write(fd, bytes.data() + at, bytes.size() - at);
        if (wrote < 0 && errno != EINTR)
            error = errno;
        at += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
    if (fd >= 0 && close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        *why = "cannot write " + CopyPath + ": " + std::strerror(error);
        PrivateCopyRemove();
        return 0;
    }
    *path = CopyPath;
    return 1;
}

void PrivateCopyRemove() {
    if (!CopyPath.empty())
        (void)unlink(CopyPath.c_str());
    if (!CopyFolder.empty())
        (void)rmdir(CopyFolder.c_str());
    CopyPath.clear();
    CopyFolder.clear();
}

void StandardInputBinary() {}

void StandardOutputBinary() {}
