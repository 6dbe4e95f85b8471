// The driver: start-up, the command line, the order of the stages and the
// closing prompt.
#pragma once

// Prints the banner and starts the platform. Returns 1 on success, 0 after
// printing why it failed.
int InitUtility();

// Sorts the arguments after the program name into RomFileName,
// TargetAddress and Password. Returns 0 when an address argument was too long
// for TargetAddress (the field then holds its first 31 characters, so that
// the slot counts as taken), 1 otherwise.
int SortArguments(int argc, char** argv);

// Prints the closing prompt and waits for a key.
void PressAnyKey();

// The whole run, as main performs it. Returns the exit status, always 0.
int UtilityMain(int argc, char** argv);
