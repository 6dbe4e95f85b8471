// The flash connection: login, size announcement and the block upload.
#pragma once

#include "platform/socket.h"

constexpr unsigned FLASH_PORT = 80;

// Time limits, in seconds, so that a device that has gone silent never hangs
// the tool: for the connection attempt, and for any one receive or send.
constexpr int FLASH_CONNECT_TIME_LIMIT = 20;
constexpr int FLASH_TRANSFER_TIME_LIMIT = 60;

// The connection to the device, opened by LoginDevice and closed by
// UploadImage.
extern CSocket FlashSocket;

// Connects to port 80 of address, logs in with password and announces
// RomSize. Returns 1 when all of that was done, 0 otherwise.
int LoginDevice(const char* address, const char* password);

// Sends RomImage block by block, showing the progress, and reports the
// device's verdict. Returns 0 when a block was refused or not acknowledged,
// 1 otherwise.
int UploadImage(const char* address);
