// The impairable wire between the TAP interface and the embedded stack. Every Ethernet frame
// that crosses it in an impaired direction may be lost, delayed (a fixed time plus a uniform
// jitter, so that frames closer together than the jitter may swap), duplicated, or held back
// until the next frame of its direction has passed. The choices come from a seeded generator,
// one per direction, so a run with the same seed and the same frames meets the same fate.
#pragma once

#include <string>

#include "options.h"

enum WireDirection { WIRE_IN = 0, WIRE_OUT = 1 };

// Hands a frame on to its destination; called from the wire's own thread.
using WireDeliver = void (*)(int direction, const std::string& frame);

// Starts the wire's thread. Only directions that are impaired should be passed through it.
void StartWire(unsigned long long seed, WireDeliver deliver);

// Takes one frame; it is delivered later, from the wire's thread, or never.
void PassFrame(int direction, const std::string& frame);

// True when no frame is on the wire: none waits to fall due, none is held back and none is
// being handed on. A wire that was never started is idle.
bool WireIdle();

// One log line per impaired direction, with what became of its frames.
void LogWireCounts();
