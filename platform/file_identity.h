// Which file a name stands for, so that two names of one file can be told
// apart from names of two files: the companion programs refuse to write a
// result over one of their inputs. And what the system says of the places
// the companion programs write to, for the rules (fleet/outputs.cpp) that
// decide whether writing there is safe and will work.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// A text that is the same for every name of one file and differs between
// files: the file's device and number where the file exists (so that a
// hard link, a symbolic link or another spelling of the path is the same
// file), else "path:" and the absolute name the path finally stands for,
// every link on the way followed (FollowPath), also a link whose file is
// not there yet.
std::string FileIdentity(const std::string& path);

// The identity (as FileIdentity gives it) of what standard input reads, when
// reading it uses it up: a pipe, a FIFO, a socket, a terminal. "" for a
// file or device that every open reads afresh (a regular file, /dev/null).
std::string StandardInputIdentity();

// One symbolic link met while a path is followed, with what decides whether
// following it is safe: who owns it, and the folder it lies in. Owners are
// the system's user numbers; -1 where the system has none.
struct LinkMet {
    std::string path;  // the link, by the name it was reached by
    long long owner = -1;
    long long folderOwner = -1;
    int folderShared = 0;  // its folder is sticky and every user may write it
};

// The path followed name by name, as the system follows it to open or make
// the file: every link met (in the folders on the way and at the end) goes
// to *links in the order met, and the absolute name the path finally stands
// for to *final, the names past the first one that is not there as written
// ("." and ".." taken away). 1, or 0 with errno set (ELOOP for links that
// go round).
int FollowPath(const std::string& path, std::string* final, std::vector<LinkMet>* links);

// What replacing the file final (a name that FollowPath gave) whole needs
// of the system: making a file beside it and renaming that over it.
struct ReplaceFacts {
    long long user = -1;  // the user running
    int exists = 0;       // final is there
    long long owner = -1;
    int fixed = 0;  // final may not be renamed over: immutable, append-only
    long long folderOwner = -1;
    int folderSticky = 0;  // only a file's owner (or the folder's) may replace it
    int folderFixed = 0;   // nothing in the folder may be replaced
    int folderWritable = 0;
    int folderError = 0;  // errno when the folder cannot be written
};
void LookAtReplace(const std::string& final, ReplaceFacts* facts);

// What decides whether a folder that others may reach is safe to write
// files into.
struct FolderFacts {
    long long user = -1;
    long long owner = -1;
    int othersWrite = 0;  // every user may make and remove names in it
    int sticky = 0;       // ... only their own, though
};
// 1, or 0 with errno set when the folder cannot be looked at.
int LookAtFolder(const std::string& path, FolderFacts* facts);

// Opens the file for adding to what it holds (made when it is not there),
// without following a symbolic link in its own name (a link planted there is
// refused with ELOOP where the system has links); nullptr with errno set.
std::FILE* FileAppendNoFollow(const std::string& path);
