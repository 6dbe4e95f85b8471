// Which file a name stands for, so that two names of one file can be told
// apart from names of two files: the companion programs refuse to write a
// result over one of their inputs.
#pragma once

#include <string>

// A text that is the same for every name of one file and differs between
// files: the file's device and number where the file exists (so that a
// hard link, a symbolic link or another spelling of the path is the same
// file), else "path:" and the absolute path the name resolves to, with the
// links in its existing folders followed.
std::string FileIdentity(const std::string& path);
