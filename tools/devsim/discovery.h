// The device's discovery side.
#pragma once

// The UDP handle that discovery requests arrive on; -1 before OpenDiscovery().
extern int DiscoveryHandle;

// Binds the discovery port and chooses the announced address; false after a log line.
bool OpenDiscovery();

// Takes one request, when one has arrived, and sends the replies the options ask for.
void AnswerDiscovery();
