// Device discovery for trelvo-fleet --scan: finds the devices that answer on
// the local network segments and prints them to standard output.
#pragma once

#include <string>
#include <vector>

// Runs the scan on every interface that can be scanned, or on those of only
// alone (names that HasInterface knows, checked before), prints one line per device and interface that answered, and
// returns trelvo-fleet's exit status: 0 when any device answered, 1 when none
// did or the interfaces could not be listed. (Bad usage, status 2, is found
// before the scan starts.)
int ScanDevices(const std::vector<std::string>& only);
