// The device's side of one flash connection.
#pragma once

#include <netinet/in.h>

// The capture file (--capture), shared by all sessions in turn; -1 when there is none.
extern int CaptureFd;

// Serves the connection on handle from its first row to its end, then closes the handle.
void ServeSession(int handle, const sockaddr_in& peer);
