/*
 * Runs one update from start to finish: start-up, arguments, image, address, then login and
 * upload. The stages pass their data through process-wide state: the arguments fill RomFileName,
 * TargetAddress and Password, and discovery fills TargetAddress when none was given. A stage that
 * fails ends the run at the closing prompt, except start-up, which returns without it.
 */
#include "driver/driver.h"

#include <cstdlib>
#include <cstring>

#include "device/address.h"
#include "device/discovery.h"
#include "device/flash.h"
#include "driver/state.h"
#include "image/rom_image.h"
#include "platform/console.h"
#include "platform/startup.h"

int InitUtility() {
    ConsolePrint("Trelvo Firmware Update Utility.   %s %s\n\n", __DATE__, __TIME__);
    if (!AfxWinInit()) {
        ConsolePrint("Fatal Error: MFC initialization failed");
        return 0;
    }
    if (!AfxSocketInit()) {
        ConsolePrint("Socket init error\n");
        return 0;
    }
    RomSize = 0;
    return 1;
}

int SortArguments(int argc, char** argv) {
    int fits = 1;
    int passwordGiven = 0;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        std::size_t length = std::strlen(argument);
        // A bare -P is too short to count as a password and is taken as a file name or address.
        if (length >= 3 && argument[0] == '-' && (argument[1] == 'p' || argument[1] == 'P')) {
            Password = argument + 2;
            passwordGiven = 1;
        } else if (RomFileName.empty()) {
            RomFileName = argument;
        } else if (TargetAddress[0] == '\0') {
            if (length >= TARGET_ADDRESS_SIZE) {
                length = TARGET_ADDRESS_SIZE - 1;
                fits = 0;
            }
            std::memcpy(TargetAddress, argument, length);
            TargetAddress[length] = '\0';
        }
    }
    // A password on the command line is shown to every user of the machine
    // (ps, /proc), while the environment is readable by the same user alone:
    // a program that runs this one hands the password over there. A -P on
    // the command line still wins.
    const char* fromEnvironment = std::getenv("TRELVO_PASSWORD");
    if (!passwordGiven && fromEnvironment != nullptr)
        Password = fromEnvironment;
    return fits;
}

void PressAnyKey() {
    ConsolePrint("Press any key to continue\n");
    ConsoleWaitKey();
}

int UtilityMain(int argc, char** argv) {
    if (!InitUtility())
        return 0;

    if (argc <= 1) {
        ConsolePrint("Usage: Trelvo rom_filename [ip_address] [-Ppassword]\n");
        PressAnyKey();
        return 0;
    }
    int addressFits = SortArguments(argc, argv);

    // The image is loaded before any network traffic, so a refused file ends the run without
    // contacting a device.
    if (!LoadRomImage(RomFileName.c_str())) {
        PressAnyKey();
        return 0;
    }

    if (TargetAddress[0] != '\0') {
        if (!addressFits || CheckIpAddress(TargetAddress) == 0) {
            ConsolePrint("Invalid IP address\n");
            PressAnyKey();
            return 0;
        }
    } else {
        // TargetAddress is filled only when the count is 1, so both other cases must return before
        // the login.
        int count = DiscoverDevice(TargetAddress);
        if (count <= 0) {
            ConsolePrint("No device detected\n");
            PressAnyKey();
            return 0;
        }
        if (count > 1) {
            ConsolePrint("Multiple devices detected, please specify target IP address\n");
            PressAnyKey();
            return 0;
        }
    }

    // UploadImage sends over the connection LoginDevice leaves open, so it runs only after a
    // successful login.
    if (LoginDevice(TargetAddress, Password.c_str())) {
        UploadImage(TargetAddress);
    }
    PressAnyKey();
    return 0;
}
