// The stand-in for --scan in a build that has no discovery of its own: it
// says so and ends with the status for "nothing was started".
#include "fleet/scan.h"

#include <cstdio>

int ScanDevices() {
    (void)std::fputs("trelvo-fleet: --scan is not available in this build\n", stderr);
    return 2;
}
