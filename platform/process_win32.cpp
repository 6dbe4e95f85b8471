// Child processes on Windows. Each child runs detached from any console, so
// that a console program's key wait finds none and ends at once, with its
// standard output and error on an anonymous pipe and its input on NUL. A
// console program writes to a pipe in large pieces, so the live flag has no
// effect here. Each child runs in a job object of its own, which holds all
// that it starts, as a process group does on POSIX systems: once the child
// has ended, what it left behind is ended with it (ChildFinish), and ending a
// child ends all of it (ChildKill). The job does not end its processes when
// its last handle closes, so a trelvo still outlives this program, and the
// console handler ends none, because a device whose flash is cut short may
// never boot again.
//
// A child's output has ended once the child has ended and its pipe holds
// nothing more: a write to a pipe is in the pipe when it returns, so
// whatever the child wrote is waiting by the time its end is seen. A
// process that the child left behind, holding the pipe open, does not hold
// up the end.
// Anonymous pipes cannot be waited on, so the wait looks at them in turn. A
// child inherits the three handles it is given and no other: the list of
// handles to inherit is named at its creation.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

// How often the wait looks at the pipes.
constexpr DWORD LOOK_MS = 5;

struct Child {
    HANDLE process = nullptr;
    HANDLE output = nullptr;  // the read side; nullptr once ended
    HANDLE job = nullptr;     // a command's job object, which holds what it starts
};

std::vector<Child> Children;
volatile LONG Requests = 0;
volatile LONG Ending = 0;
HANDLE Written = nullptr;

// The system ends the program a few seconds after a close, log-off or
// shutdown event whatever the handler does; the handler holds it until the
// main loop has written what it must keep, for a little less than that.
constexpr DWORD ENDING_WAIT_MS = 4000;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            InterlockedIncrement(&Requests);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            InterlockedExchange(&Ending, 1);
            if (Written != nullptr)
                WaitForSingleObject(Written, ENDING_WAIT_MS);
            return FALSE;
        default:
            return FALSE;
    }
}

// One argument as the C runtime of the child splits its command line.
std::string Quoted(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos)
        return word;
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            text.append(backslashes * 2 + 1, '\\');
        else
            text.append(backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, '\\');
    return text + "\"";
}

std::string SystemMessage(DWORD error) {
    char text[256] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 &&
           (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.')) {
        text[--length] = '\0';
    }
    return length > 0 ? text : "error " + std::to_string(error);
}

// 1 when the pipe has bytes waiting or has been closed by the child.
int PipeReady(HANDLE pipe) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr))
        return 1;
    return waiting > 0;
}

// The environment block of a child: this program's variables without those
// that the changes name (names compared without regard to case, as Windows
// does), then the changes that set a value, each ended by a zero byte, and a
// zero byte after the last.
std::vector<char> EnvironmentBlock(const std::vector<std::string>& changes) {
    auto nameOf = [](const std::string& text) {
        std::string name = text.substr(0, text.find('=', 1));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
        return name;
    };
    std::vector<char> block;
    char* strings = GetEnvironmentStringsA();
    for (const char* at = strings; at != nullptr && *at != '\0'; at += std::strlen(at) + 1) {
        std::string text = at;
        std::string name = nameOf(text);
        if (std::none_of(changes.begin(), changes.end(),
                         [&](const std::string& change) { return nameOf(change) == name; }))
            block.insert(block.end(), text.c_str(), text.c_str() + text.size() + 1);
    }
    if (strings != nullptr)
        FreeEnvironmentStringsA(strings);
    for (const std::string& change : changes) {
        if (change.find('=') != std::string::npos)
            block.insert(block.end(), change.c_str(), change.c_str() + change.size() + 1);
    }
    if (block.empty())
        block.push_back('\0');
    block.push_back('\0');
    return block;
}

}  // namespace

int ChildrenPrepare(int count) {
    Written = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // Handles have no limit that a run could reach.
    return count;
}

int TerminalsAvailable(std::string* why) {
    (void)why;
    return 1;
}

namespace {

// Starts the command line, the child and all it starts in a job object of
// their own. name is the program, for messages.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a line, then its program's name.
int StartLine(const std::string& line, const std::string& name,
              const std::vector<std::string>& environment, std::string* why) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readSide = nullptr;
    HANDLE writeSide = nullptr;
    if (!CreatePipe(&readSide, &writeSide, &inherit, 0)) {
        *why = "cannot make a pipe: " + SystemMessage(GetLastError());
        return -1;
    }
    SetHandleInformation(readSide, HANDLE_FLAG_INHERIT, 0);
    HANDLE empty = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);

    std::vector<char> writable(line.begin(), line.end());
    writable.push_back('\0');

    std::vector<char> block = EnvironmentBlock(environment);

    STARTUPINFOEXA start = {};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = empty;
    start.StartupInfo.hStdOutput = writeSide;
    start.StartupInfo.hStdError = writeSide;
    // Only these two handles pass to the child, not every inheritable one
    // that this program holds (the transcripts of other devices).
    HANDLE inherited[2] = {writeSide, empty};
    DWORD inheritedCount = empty != INVALID_HANDLE_VALUE ? 2 : 1;
    SIZE_T listSize = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listMemory(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
    if (listSize > 0 && InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
            start.lpAttributeList = list;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }
    PROCESS_INFORMATION info = {};
    BOOL made = CreateProcessA(nullptr, writable.data(), nullptr, nullptr, TRUE, flags,
                               block.data(), nullptr, &start.StartupInfo, &info);
    DWORD error = GetLastError();
    if (start.lpAttributeList != nullptr)
        DeleteProcThreadAttributeList(list);
    CloseHandle(writeSide);
    if (empty != INVALID_HANDLE_VALUE)
        CloseHandle(empty);
    if (!made) {
        *why = "cannot run " + name + ": " + SystemMessage(error);
        CloseHandle(readSide);
        return -1;
    }
    // Put in its job while still suspended, so that nothing it starts can
    // escape the job; a job that cannot be made (this program in a job that
    // allows none inside, on an old system) leaves the child alone.
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job != nullptr && !AssignProcessToJobObject(job, info.hProcess)) {
        CloseHandle(job);
        job = nullptr;
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);

    Child child;
    child.process = info.hProcess;
    child.output = readSide;
    child.job = job;
    for (std::size_t i = 0; i < Children.size(); ++i) {
        if (Children[i].process == nullptr) {
            Children[i] = child;
            return static_cast<int>(i);
        }
    }
    Children.push_back(child);
    return static_cast<int>(Children.size() - 1);
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of the declaration.
int ChildStart(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               int live, std::string* why) {
    (void)live;
    std::string line;
    for (const std::string& word : argv)
        line += (line.empty() ? "" : " ") + Quoted(word);
    return StartLine(line, argv[0], environment, why);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of the declaration.
int ChildStartCommand(const std::string& command, const std::vector<std::string>& environment,
                      std::string* why) {
    // cmd.exe from the system's own folder, not one that PATH or the
    // current folder offers. With /s, cmd takes everything between the first
    // and the last quote as the command, unchanged; /d runs no AutoRun
    // command of the registry first.
    char folder[MAX_PATH] = "";
    UINT length = GetSystemDirectoryA(folder, sizeof folder);
    std::string shell = length > 0 && length < sizeof folder ? std::string(folder) + "\\cmd.exe"
                                                             : std::string("cmd.exe");
    return StartLine(Quoted(shell) + " /d /s /c \"" + command + "\"", shell, environment, why);
}

void ChildrenWait(int milliseconds) {
    ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
    LONG requests = Requests;
    for (;;) {
        // A child that has ended wakes the wait too: what it left behind
        // may hold its pipe open.
        if (std::any_of(Children.begin(), Children.end(), [](const Child& child) {
                return child.output != nullptr &&
                       (PipeReady(child.output) ||
                        WaitForSingleObject(child.process, 0) == WAIT_OBJECT_0);
            }))
            return;
        if (Requests != requests || Ending != 0 || GetTickCount64() >= end)
            return;
        Sleep(LOOK_MS);
    }
}

void ChildrenPause(int milliseconds) {
    ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
    LONG requests = Requests;
    while (Requests == requests && Ending == 0 && GetTickCount64() < end)
        Sleep(LOOK_MS);
}

int ChildRead(int child, char* buffer, int size) {
    Child& entry = Children[static_cast<std::size_t>(child)];
    if (entry.output == nullptr)
        return -1;
    // Looked at before the pipe: what the child wrote before it ended is
    // found there.
    int ended = WaitForSingleObject(entry.process, 0) == WAIT_OBJECT_0;
    DWORD waiting = 0;
    if (PeekNamedPipe(entry.output, nullptr, 0, nullptr, &waiting, nullptr)) {
        if (waiting == 0 && !ended)
            return 0;
        DWORD got = 0;
        DWORD wanted = waiting < static_cast<DWORD>(size) ? waiting : static_cast<DWORD>(size);
        if (waiting > 0 && ReadFile(entry.output, buffer, wanted, &got, nullptr) && got > 0)
            return static_cast<int>(got);
    }
    // The child has ended and everything it wrote is read, or the child and
    // everything that inherited the pipe have closed it.
    CloseHandle(entry.output);
    entry.output = nullptr;
    return -1;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of the declaration.
void ChildFinish(int child, int* signalled, int* status) {
    Child& entry = Children[static_cast<std::size_t>(child)];
    if (entry.output != nullptr) {
        CloseHandle(entry.output);
        entry.output = nullptr;
    }
    WaitForSingleObject(entry.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(entry.process, &code);
    CloseHandle(entry.process);
    entry.process = nullptr;
    // Whatever the child left behind in its job goes with it.
    if (entry.job != nullptr) {
        TerminateJobObject(entry.job, 1);
        CloseHandle(entry.job);
        entry.job = nullptr;
    }
    *signalled = 0;
    *status = static_cast<int>(code);
}

void ChildKill(int child) {
    const Child& entry = Children[static_cast<std::size_t>(child)];
    if (entry.job != nullptr)
        TerminateJobObject(entry.job, 1);
    else if (entry.process != nullptr)
        TerminateProcess(entry.process, 1);
}

int StopRequests() {
    return static_cast<int>(Requests);
}

int SystemEnding() {
    return static_cast<int>(Ending);
}

void EndingWritten() {
    if (Written != nullptr)
        SetEvent(Written);
}

double ClockSeconds() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::string ProgramFolder() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return "";
    std::string text(path, length);
    std::size_t separator = text.find_last_of("\\/");
    return separator == std::string::npos ? "" : text.substr(0, separator + 1);
}

std::string ProgramFileName(const char* name) {
    return std::string(name) + ".exe";
}

int ProgramExists(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int OutputIsLiveTerminal(int* rows) {
    // trelvo.exe without a console of its own shows no progress as it goes,
    // so there is nothing live to draw.
    *rows = 0;
    return 0;
}

namespace {

// The errno that stands for a system error on files and folders.
int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_INVALID_NAME:
            return EINVAL;
        default:
            return EACCES;
    }
}

// The length of the part of a path that names a drive, a share or a root
// ("C:\", "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\", "\"):
// it is there or not, and is never made.
std::size_t RootLength(const std::string& path) {
    auto separator = [&](std::size_t at) {
        return at < path.size() && (path[at] == '\\' || path[at] == '/');
    };
    // Past the given number of names from at, each with its separator.
    auto past = [&](std::size_t at, int names) {
        for (; names > 0 && at < path.size(); --names) {
            at = path.find_first_of("\\/", at);
            at = at == std::string::npos ? path.size() : at + 1;
        }
        return at;
    };
    if (separator(0) && separator(1)) {
        if (path.size() > 3 && (path[2] == '?' || path[2] == '.') && separator(3)) {
            int unc = path.size() > 7 && path.compare(4, 3, "UNC") == 0 && separator(7);
            return past(4, unc ? 3 : 1);
        }
        return past(2, 2);
    }
    if (path.size() >= 2 && path[1] == ':')
        return separator(2) ? 3 : 2;
    return separator(0) ? 1 : 0;
}

}  // namespace

int MakeFolder(const std::string& path) {
    // The folders below the root, one after the other.
    for (std::size_t at = RootLength(path); at < path.size();) {
        std::size_t separator = path.find_first_of("\\/", at);
        if (separator == std::string::npos)
            separator = path.size();
        std::string done = path.substr(0, separator);
        if (separator > at && !CreateDirectoryA(done.c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            errno = ErrnoOf(GetLastError());
            return 0;
        }
        at = separator + 1;
    }
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        errno = ErrnoOf(GetLastError());
    else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        errno = ENOTDIR;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int IsFolder(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int FolderList(const std::string& path, std::vector<std::string>* names) {
    names->clear();
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(PathIn(path, "*").c_str(), &found);
    // A folder always holds "." and "..", so that nothing found means no
    // folder.
    if (search == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
        return 0;
    }
    do {
        std::string name = found.cFileName;
        if (name != "." && name != "..")
            names->push_back(name);
    } while (FindNextFileA(search, &found));
    (void)FindClose(search);
    std::sort(names->begin(), names->end());
    return 1;
}

std::string DefaultHistoryFolder() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local != nullptr && local[0] != '\0')
        return std::string(local) + "\\trelvo\\runs";
    return "";
}

std::string DefaultHistoryUnnamed() {
    return "LOCALAPPDATA names no folder for it";
}

int FolderWritable(const std::string& path) {
    std::string at = path;
    for (;;) {
        std::string shown = at.empty() ? "." : at;
        DWORD attributes = GetFileAttributesA(shown.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                errno = ENOTDIR;
                return 0;
            }
            // Whether files can be made there is found by making one.
            char probe[MAX_PATH];
            if (GetTempFileNameA(shown.c_str(), "tfl", 0, probe) == 0) {
                errno = ErrnoOf(GetLastError());
                return 0;
            }
            (void)DeleteFileA(probe);
            return 1;
        }
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            errno = ErrnoOf(error);
            return 0;
        }
        while (!at.empty() && (at.back() == '\\' || at.back() == '/'))
            at.pop_back();
        std::size_t separator = at.find_last_of("\\/");
        at.resize(separator == std::string::npos ? 0 : separator);
    }
}

namespace {

std::string FolderOf(const std::string& path) {
    std::size_t separator = path.find_last_of("\\/:");
    return separator == std::string::npos ? "." : path.substr(0, separator + 1);
}

// The path named in full, with backslashes only: the folder of the temporary
// file beside a file replaced is then never in doubt, and ReplaceFile takes
// it (Wine's refuses a relative name written with '/', such as
// runs/ID/results.jsonl, with "The directory name is invalid").
std::string FullPath(const std::string& path) {
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return length > 0 && length < sizeof full ? std::string(full, length) : path;
}

}  // namespace

int FileReplaceable(const std::string& path, std::string* target) {
    *target = FullPath(path);
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return 0;
    // NUL, CON and the like answer as files too; only one on a disk is
    // replaced.
    HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD type = GetFileType(file);
    CloseHandle(file);
    return type == FILE_TYPE_DISK;
}

// A named pipe here is no file of a folder (\\.\\pipe\\NAME), and opening
// one does not wait.
int FileIsPipe(const std::string&, int*) {
    return 0;
}

std::FILE* FileWriteNoWait(const std::string& path) {
    return std::fopen(path.c_str(), "wb");
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a path, then what goes in it.
int FileReplace(const std::string& path, const std::string& text, std::string* why) {
    std::string target = FullPath(path);
    char temporary[MAX_PATH];
    if (GetTempFileNameA(FolderOf(target).c_str(), "tfl", 0, temporary) == 0) {
        *why = SystemMessage(GetLastError());
        return 0;
    }
    HANDLE file = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (error == 0) {
        DWORD wrote = 0;
        if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) ||
            wrote != text.size() || !FlushFileBuffers(file))
            error = GetLastError();
        CloseHandle(file);
    }
    if (error == 0) {
        BOOL replaced = GetFileAttributesA(target.c_str()) != INVALID_FILE_ATTRIBUTES
                            ? ReplaceFileA(target.c_str(), temporary, nullptr, 0, nullptr, nullptr)
                            : MoveFileExA(temporary, target.c_str(),
                                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (replaced)
            return 1;
        error = GetLastError();
    }
    *why = SystemMessage(error);
    (void)DeleteFileA(temporary);
    return 0;
}

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = "";
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

std::string UserName() {
    char name[257] = "";
    DWORD size = sizeof name;
    if (!GetUserNameA(name, &size))
        return "";
    return name;
}

std::string PathIn(const std::string& folder, const std::string& name) {
    int ended = !folder.empty() && (folder.back() == '\\' || folder.back() == '/');
    return folder + (ended ? "" : "\\") + name;
}

int MakeNewFolder(const std::string& path) {
    if (CreateDirectoryA(path.c_str(), nullptr))
        return 1;
    errno = ErrnoOf(GetLastError());
    return 0;
}

void RemoveEmptyFolder(const std::string& path) {
    (void)RemoveDirectoryA(path.c_str());
}

namespace {

std::string CopyFolder;
std::string CopyPath;
HANDLE CopyHandle = INVALID_HANDLE_VALUE;

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the copy's path, then why there is none.
int PrivateCopyMake(const std::string& bytes, std::string* path, std::string* why) {
    char temporary[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof temporary, temporary);
    if (length == 0 || length > MAX_PATH) {
        *why = "cannot name the temporary folder: " + SystemMessage(GetLastError());
        return 0;
    }
    std::string base(temporary, length);
    if (base.back() != '\\' && base.back() != '/')
        base += '\\';
    // A name of its own: the process's number and a count, tried until one
    // is free.
    for (DWORD attempt = 0;; ++attempt) {
        char name[64];
        (void)std::snprintf(name, sizeof name, "trelvo-fleet-%lx-%lx",
                            static_cast<unsigned long>(GetCurrentProcessId()),
                            static_cast<unsigned long>(GetTickCount() + attempt));
        if (CreateDirectoryA((base + name).c_str(), nullptr)) {
            CopyFolder = base + name;
            break;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 1000) {
            *why = "cannot make a folder in " + base + ": " + SystemMessage(GetLastError());
            return 0;
        }
    }
    CopyPath = CopyFolder + "\\image.rom";
    // Held open until the copy is removed: sharing it for reading alone
    // lets every trelvo read it and no process write it, rename it or
    // delete it meanwhile.
    CopyHandle = CreateFileA(CopyPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    DWORD error = CopyHandle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    std::size_t at = 0;
    while (error == 0 && at < bytes.size()) {
        DWORD wrote = 0;
        DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1 << 20));
        if (!WriteFile(CopyHandle, bytes.data() + at, piece, &wrote, nullptr) || wrote == 0) {
            // A write that took nothing and says no error would otherwise
            // be tried again for ever.
            error = GetLastError();
            if (error == 0)
                error = ERROR_WRITE_FAULT;
        }
        at += wrote;
    }
    if (error != 0) {
        *why = "cannot write " + CopyPath + ": " + SystemMessage(error);
        PrivateCopyRemove();
        return 0;
    }
    *path = CopyPath;
    return 1;
}

void PrivateCopyRemove() {
    if (CopyHandle != INVALID_HANDLE_VALUE)
        CloseHandle(CopyHandle);
    CopyHandle = INVALID_HANDLE_VALUE;
    if (!CopyPath.empty()) {
        (void)SetFileAttributesA(CopyPath.c_str(), FILE_ATTRIBUTE_NORMAL);
        (void)DeleteFileA(CopyPath.c_str());
    }
    if (!CopyFolder.empty())
        (void)RemoveDirectoryA(CopyFolder.c_str());
    CopyPath.clear();
    CopyFolder.clear();
}

void StandardInputBinary() {
    (void)_setmode(_fileno(stdin), _O_BINARY);
}

void StandardOutputBinary() {
    (void)_setmode(_fileno(stdout), _O_BINARY);
}
