// The process-wide state of a run. Every object lives from before main until
// the process ends.
#pragma once

#include <string>

#include "platform/startup.h"

// Room for a dotted address of up to 31 characters and its terminating zero.
constexpr int TARGET_ADDRESS_SIZE = 32;

extern CWinApp theApp;
extern std::string RomFileName;
extern std::string Password;
extern char TargetAddress[TARGET_ADDRESS_SIZE];
