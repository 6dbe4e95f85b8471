// File identities on POSIX systems: st_dev and st_ino of the file, else the
// resolved path of the deepest folder of the name that exists, followed by
// the rest of the name.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_identity.h"

std::string FileIdentity(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0)
        return "file:" + std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(info.st_ino));
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char here[PATH_MAX];
        absolute = std::string(getcwd(here, sizeof here) != nullptr ? here : ".") + "/" + path;
    }
    // The part that does not exist yet is kept as written; the part before
    // it is resolved.
    std::string rest;
    std::string folder = absolute;
    for (;;) {
        char resolved[PATH_MAX];
        if (realpath(folder.c_str(), resolved) != nullptr) {
            std::string identity = "path:";
            return identity.append(resolved).append(rest);
        }
        std::size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            return "path:" + absolute;
        rest.insert(0, folder, slash, std::string::npos);
        folder.resize(slash);
    }
}
