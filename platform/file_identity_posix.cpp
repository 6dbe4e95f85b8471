// File identities and the facts about where files are written, on POSIX
// systems: st_dev and st_ino of the file, else the name FollowPath gives;
// owners as st_uid, the sticky rule from the folder's mode, and on Linux
// the immutable and append-only flags, which no permission overrides.
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_identity.h"

namespace {

// The most links followed for one path, as the system itself follows them.
constexpr int LINKS_MAX = 40;

std::string Joined(const std::vector<std::string>& names) {
    std::string path;
    for (const std::string& name : names)
        path += "/" + name;
    return path.empty() ? "/" : path;
}

// The names of a path, in order, without empty ones.
std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at)
            names.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return names;
}

// Whether the file is marked so that it may not be renamed over or removed.
int Fixed(const std::string& path) {
#ifdef __linux__
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int flags = 0;
    int fixed =
        ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    close(fd);
    return fixed;
#else
    (void)path;
    return 0;
#endif
}

}  // namespace

std::string FileIdentity(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0)
        return "file:" + std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(info.st_ino));
    std::string final;
    std::vector<LinkMet> links;
    if (FollowPath(path, &final, &links))
        return "path:" + final;
    return "path:" + path;
}

std::string StandardInputIdentity() {
    struct stat info;
    if (fstat(STDIN_FILENO, &info) != 0 ||
        !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || isatty(STDIN_FILENO)))
        return "";
    return "file:" + std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(info.st_ino));
}

int FollowPath(const std::string& path, std::string* final, std::vector<LinkMet>* links) {
    std::vector<std::string> done;
    if (path.empty() || path[0] != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == nullptr)
            return 0;
        done = Names(here);
    }
    // The names still to follow, the next one last.
    std::vector<std::string> todo = Names(path);
    std::vector<std::string>(todo.rbegin(), todo.rend()).swap(todo);
    int missing = 0;
    int hops = 0;
    while (!todo.empty()) {
        std::string name = todo.back();
        todo.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        std::string folder = Joined(done);
        std::string at = folder;
        if (at != "/")
            at += '/';
        at += name;
        struct stat info;
        if (missing || lstat(at.c_str(), &info) != 0) {
            if (!missing && errno != ENOENT)
                return 0;
            missing = 1;
            done.push_back(name);
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            done.push_back(name);
            continue;
        }
        if (++hops > LINKS_MAX) {
            errno = ELOOP;
            return 0;
        }
        char named[PATH_MAX];
        ssize_t length = readlink(at.c_str(), named, sizeof named - 1);
        if (length <= 0)
            return 0;
        LinkMet link;
        link.path = at;
        link.owner = static_cast<long long>(info.st_uid);
        struct stat holder;
        if (stat(folder.c_str(), &holder) == 0) {
            link.folderOwner = static_cast<long long>(holder.st_uid);
            link.folderShared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
        }
        links->push_back(link);
        std::string next(named, static_cast<std::size_t>(length));
        if (next[0] == '/')
            done.clear();
        std::vector<std::string> more = Names(next);
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    *final = Joined(done);
    return 1;
}

void LookAtReplace(const std::string& final, ReplaceFacts* facts) {
    facts->user = static_cast<long long>(geteuid());
    std::string folder = final.substr(0, final.rfind('/'));
    if (folder.empty())
        folder = "/";
    struct stat info;
    if (lstat(final.c_str(), &info) == 0) {
        facts->exists = 1;
        facts->owner = static_cast<long long>(info.st_uid);
        facts->fixed = Fixed(final);
    }
    if (stat(folder.c_str(), &info) == 0) {
        facts->folderOwner = static_cast<long long>(info.st_uid);
        facts->folderSticky = (info.st_mode & S_ISVTX) != 0;
        facts->folderFixed = Fixed(folder);
    }
    // access() answers for this user as the kernel will, a read-only mount
    // included.
    facts->folderWritable = access(folder.c_str(), W_OK | X_OK) == 0;
    facts->folderError = facts->folderWritable ? 0 : errno;
}

int LookAtFolder(const std::string& path, FolderFacts* facts) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return 0;
    facts->user = static_cast<long long>(geteuid());
    facts->owner = static_cast<long long>(info.st_uid);
    facts->othersWrite = (info.st_mode & S_IWOTH) != 0;
    facts->sticky = (info.st_mode & S_ISVTX) != 0;
    return 1;
}

namespace {

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a path, then how.
std::FILE* OpenNoFollow(const std::string& path, int how, const char* mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | how, 0666);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

}  // namespace

std::FILE* FileAppendNoFollow(const std::string& path) {
    return OpenNoFollow(path, O_APPEND, "ab");
}
