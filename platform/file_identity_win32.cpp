// File identities on Windows: the volume's serial number and the file's
// index, else the full path without regard to case, as Windows compares
// names. Windows decides who may write a file by its access list, not by
// an owner and mode bits: the facts about where files are written hold the
// read-only attribute and whether a file can be made in the folder, and
// no owners (-1), so that the rules about owners do not apply here.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file_identity.h"
#include "platform/process.h"

namespace {

std::string FullName(const std::string& path) {
    char full[MAX_PATH * 4];
    DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return length > 0 && length < sizeof full ? std::string(full, length) : path;
}

}  // namespace

std::string FileIdentity(const std::string& path) {
    HANDLE file =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info;
        BOOL known = GetFileInformationByHandle(file, &info);
        CloseHandle(file);
        if (known)
            return "file:" + std::to_string(info.dwVolumeSerialNumber) + ":" +
                   std::to_string(info.nFileIndexHigh) + ":" + std::to_string(info.nFileIndexLow);
    }
    std::string text = FullName(path);
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c == '/')
            c = '\\';
    }
    return "path:" + text;
}

// A pipe or a console on Windows is no file of a folder: only "-" names it.
std::string StandardInputIdentity() {
    return "";
}

int FollowPath(const std::string& path, std::string* final, std::vector<LinkMet>*) {
    *final = FullName(path);
    return 1;
}

void LookAtReplace(const std::string& final, ReplaceFacts* facts) {
    DWORD attributes = GetFileAttributesA(final.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        facts->exists = 1;
        facts->fixed = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    }
    std::size_t separator = final.find_last_of("\\/");
    std::string folder = separator == std::string::npos ? "." : final.substr(0, separator + 1);
    facts->folderWritable = FolderWritable(folder);
    facts->folderError = facts->folderWritable ? 0 : EACCES;
}

int LookAtFolder(const std::string& path, FolderFacts*) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = ENOENT;
        return 0;
    }
    return 1;
}

namespace {

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a path, then how.
std::FILE* OpenNoFollow(const std::string& path, const char* mode) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        errno = ELOOP;
        return nullptr;
    }
    return std::fopen(path.c_str(), mode);
}

}  // namespace

std::FILE* FileAppendNoFollow(const std::string& path) {
    return OpenNoFollow(path, "ab");
}
