// Process start-up services: the application object and the start-up calls
// that the driver makes before anything else runs.
#pragma once

// The application object carries no state of the utility's own. It exists so
// that the process has one for the whole run, as the start-up expects.
class CWinApp {
  public:
    CWinApp() = default;
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;
};

// Prepares the process. Where the system can show message boxes for critical
// errors or for files it cannot open, it is told not to, so that such failures
// reach the program as failed operations. Where a standard descriptor that was
// closed at start would be reused for the next file or socket, it is filled
// first, and a write to a pipe whose reader has gone fails instead of ending
// the process: the program's own output can never stop an update or reach
// the device. Returns nonzero on success.
int AfxWinInit();

// The part of AfxWinInit for a program that sets up its signals itself: each
// standard descriptor that was closed at start is given something to hold its
// number, so that no file, pipe or terminal opened later takes it. Nothing to
// do where the system hands out no such numbers.
void FillClosedStandardDescriptors();

// Starts the socket library. It asks for Windows Sockets 1.1 where that
// library exists and fails unless exactly that version is granted. Returns
// nonzero on success.
int AfxSocketInit();
