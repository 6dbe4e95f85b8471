// Device discovery for trelvo-fleet --scan: finds the devices that answer on
// the local network segments and prints them to standard output.
#pragma once

// Runs the scan and returns trelvo-fleet's exit status: 0 when it ran, 1 when
// it ran into a fault, 2 when it could not be started.
int ScanDevices();
