// The objects with constructors are defined here, in one file, because only
// within one file is their order of construction fixed: the application
// object first, then the flash socket, the file name and the password. They
// are destroyed in the reverse order after main returns.
#include "driver/state.h"

#include "device/flash.h"

CWinApp theApp;
CSocket FlashSocket;
std::string RomFileName;
std::string Password;

char TargetAddress[TARGET_ADDRESS_SIZE];
