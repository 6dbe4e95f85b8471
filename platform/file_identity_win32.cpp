// File identities on Windows: the volume's serial number and the file's
// index, else the full path without regard to case, as Windows compares
// names.
#include <windows.h>

#include <string>

#include "platform/file_identity.h"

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
    char full[MAX_PATH * 4];
    DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    std::string text = length > 0 && length < sizeof full ? std::string(full, length) : path;
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c == '/')
            c = '\\';
    }
    return "path:" + text;
}
