// The last error of the socket calls, kept in one place for the socket
// implementation of each system.
#pragma once

// Records code as the last error and returns SOCKET_ERROR, for the calls that
// return a byte count.
int SocketFail(int code);

// Records code as the last error and returns 0, for the calls that report
// success as nonzero.
int SocketRefuse(int code);
