// Device discovery for trelvo-fleet --scan: finds the devices that answer on
// the local network segments and prints them to standard output.
#pragma once

// Runs the scan, prints one line per device and interface that answered, and
// returns trelvo-fleet's exit status: 0 when any device answered, 1 when none
// did or the interfaces could not be listed. (Bad usage, status 2, is found
// before the scan starts.)
int ScanDevices();
