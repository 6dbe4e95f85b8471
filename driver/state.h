// The process-wide state of a run. Every object lives from before main until
// the process ends.
#pragma once

#include <string>

#include "device/address.h"
#include "platform/startup.h"

extern CWinApp theApp;
extern std::string RomFileName;
extern std::string Password;
extern char TargetAddress[TARGET_ADDRESS_SIZE];
