// Child processes for the companion programs: start a program with its output
// on a channel of its own, wait for the output of many at once, end them,
// and the stop signals and clock that such a loop needs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Prepares for up to count children at once and starts counting the stop
// requests: an interrupt or termination request counts one; hang-ups of the
// terminal, however many, count one together, and only when they come
// first. A hang-up or interrupt that was ignored when the program started
// stays ignored. Where the system limits the open files of a process, the
// limit is raised as far as it may go; each child is given the limit back
// that this program was started with. Returns how many children fit within
// the limit (count, or fewer when the limit is too low even so). Children
// are never ended by this program's own end, however it ends: a device's
// flash, once started, finishes.
int ChildrenPrepare(int count);

// Starts the program argv[0] (a path, or a name looked up in PATH) with
// these arguments. Its environment is this program's, changed by the
// entries of environment: "NAME=VALUE" sets the variable, "NAME" alone
// removes it; this program's own environment is left as it is. Its standard
// input is empty; its standard output and error go to a channel that
// ChildRead reads; it inherits nothing else. With live set, that channel is
// a terminal where the system has them (a pseudo-terminal in raw mode, so
// that the program writes every message at once and the bytes pass
// unchanged), else a pipe. The child has no controlling terminal or console
// and runs in a process group of its own (on Windows a job object of its
// own, which does not end it when closed); nothing ends it when this program
// ends, and its program is not run at all when this program has died before
// the start was complete. Returns the child's number, -1 with the reason in
// *why, or CHILD_NO_ROOM (also with the reason) when the system has no room
// for one more now, so that a start after another child has ended may
// succeed.
constexpr int CHILD_NO_ROOM = -2;
int ChildStart(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               int live, std::string* why);

// Starts the command line through the system's shell (/bin/sh -c; on
// Windows cmd.exe /c), as ChildStart starts a program, its output on a pipe.
// Everything the command starts belongs with it: on POSIX its process group,
// on Windows a job object, so that ChildKill ends them all.
int ChildStartCommand(const std::string& command, const std::vector<std::string>& environment,
                      std::string* why);

// Whether a pseudo-terminal can be opened for a child; 0 with the reason in
// *why when not. Where the system has none, the answer is 1: live has no
// effect there.
int TerminalsAvailable(std::string* why);

// Waits until a child has output or has ended, a stop request arrives, or
// the milliseconds have passed.
void ChildrenWait(int milliseconds);

// Waits the milliseconds whatever output the children write, or less when a
// stop request arrives or (where the system tells at once) a child ends; the
// next ChildrenWait then returns at once.
void ChildrenPause(int milliseconds);

// Reads up to size bytes that the child has written. Returns their count, 0
// when nothing waits now, -1 once its output has ended for good: the child
// has ended and everything it wrote has been read.
int ChildRead(int child, char* buffer, int size);

// After its output has ended: waits for the child to end, ends what it
// left behind in its process group (its job object), and forgets it.
// *signalled is 1 when a signal ended it, with its number in *status; else
// 0 with the exit status in *status.
void ChildFinish(int child, int* signalled, int* status);

// Ends the child and everything in its process group (its job object on
// Windows) at once.
void ChildKill(int child);

// How many stop requests have arrived since ChildrenPrepare.
int StopRequests();

// 1 once the system is about to end this program whatever it does (on
// Windows: its console closed, a log-off, a shutdown); what is to be kept
// must be written now, and EndingWritten called then. Always 0 elsewhere.
int SystemEnding();
void EndingWritten();

// Seconds on a clock that only moves forward.
double ClockSeconds();

// The folder of the running program, ending in its separator; "" when the
// system cannot tell.
std::string ProgramFolder();

// The program's file name as the system writes it: "trelvo", "trelvo.exe".
std::string ProgramFileName(const char* name);

// 1 when the file exists and can be run.
int ProgramExists(const std::string& path);

// 1 when standard output is a terminal on which lines can be redrawn in
// place with cursor movements; the number of its rows in *rows.
int OutputIsLiveTerminal(int* rows);

// Makes the folder and its parents where they are missing; 1 on success,
// else 0 with errno set (ENOTDIR: a file of that name is in the way).
int MakeFolder(const std::string& path);

// 1 when the path names a folder (or a link to one).
int IsFolder(const std::string& path);

// The names in the folder, sorted byte by byte, without "." and "..": 1, or
// 0 with errno set.
int FolderList(const std::string& path, std::vector<std::string>* names);

// The folder of the run records that trelvo-fleet keeps unless told
// otherwise: $XDG_STATE_HOME/trelvo/runs where that is an absolute path, else
// $HOME/.local/state/trelvo/runs; on Windows %LOCALAPPDATA%\trelvo\runs.
// "" when the environment names no such folder.
std::string DefaultHistoryFolder();

// Why DefaultHistoryFolder names none, in the words of a message: the
// variables it looks at name no folder.
std::string DefaultHistoryUnnamed();

// 1 when MakeFolder could make the folder (it is there, or the nearest
// folder of its parents that is there can be written) and files can be made
// in it; nothing is made. 0 with errno set as for MakeFolder.
int FolderWritable(const std::string& path);

// Replacing a results file whole, so that a reader at any moment finds
// either the old text or the new one and never a part: the new text goes to a
// file of its own in the same folder, flushed to the disk, which is then
// renamed over the old one.
//
// FileReplaceable: whether the path can be replaced so: 1 for a regular file or a path that
// is not there yet, with the file to replace in *target (every symbolic link
// on the way followed, as FollowPath does, so that a link stays); 0 for anything
// else (a device such as /dev/null, a pipe, a folder), which can only be
// written in place.
int FileReplaceable(const std::string& path, std::string* target);

// FileIsPipe: 1 when the path names a FIFO (a named pipe), with *writable
// saying whether this program may write to it (0 with errno set when not);
// 0 for anything else. A FIFO is never opened to find that out: an open
// for writing waits until something opens its other side to read.
int FileIsPipe(const std::string& path, int* writable);

// FileWriteNoWait: opens the file to write, in place, without waiting for a reader
// when it is a FIFO that has none: nullptr with errno ENXIO then (or with
// errno set when it cannot be opened at all). Else as fopen(path, "wb").
std::FILE* FileWriteNoWait(const std::string& path);

// FileReplace: writes text to a new file beside target, with target's permissions when
// it is there (and its owner and group too when this program runs as root,
// as editors keep them), and renames it over target. 1, or 0 with the reason in *why
// (nothing is left behind then).
int FileReplace(const std::string& target, const std::string& text, std::string* why);

// The run records (fleet/history.cpp): who ran a run, where, and its folder.
//
// The machine's name and the user's, as the system knows them; "" when it
// does not tell.
std::string HostName();
std::string UserName();

// PathIn: the path of name in folder, joined by the system's own separator:
// on Windows a path that begins with \\?\ (a long one, or a share's as
// \\?\UNC\server\share) takes no '/' in place of a backslash.
std::string PathIn(const std::string& folder, const std::string& name);

// MakeNewFolder: makes the folder, whose parent is there; 1 when this call
// made it, else 0 with errno set (EEXIST: it was there already).
int MakeNewFolder(const std::string& path);

// RemoveEmptyFolder: removes the folder when it holds nothing.
void RemoveEmptyFolder(const std::string& path);

// A private copy of bytes that children read as a file, made once for a whole
// run so that every child reads the same bytes, whatever happens meanwhile to
// the file they came from: one file in a folder of its own under the
// temporary folder ($TMPDIR, else /tmp; on Windows the user's temporary
// folder). Where the system has permissions, only this user may enter the
// folder and nobody may write the file; on Windows the file is held open
// without sharing for writing, so that no other process may write it. No
// descriptor of it is handed to a child. PrivateCopyMake: 1 with the file's
// full path in *path, or 0 with the reason in *why (nothing is left behind
// then). PrivateCopyRemove: removes the copy and its folder, if made.
int PrivateCopyMake(const std::string& bytes, std::string* path, std::string* why);
void PrivateCopyRemove();

// Standard input as bytes: on Windows it is read in text mode otherwise,
// which would change line ends and stop at a Ctrl+Z.
void StandardInputBinary();
// Standard output as bytes, for the same reason: in text mode Windows would
// write each LF as CR LF, and a CSV's CR LF as CR CR LF.
void StandardOutputBinary();
