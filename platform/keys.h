// Decisions of the key wait that need no terminal, kept apart so that they
// can be tested on recorded input.
#pragma once

// A terminal delivers one key as a short byte sequence: a plain byte, a UTF-8
// character of two to four bytes, or an escape sequence for a function or
// cursor key (ESC [ ... final byte, or ESC O letter). Given the bytes read so
// far, returns 1 when they hold a whole key and 0 when more bytes belong to it.
// At most TERMINAL_KEY_MAX bytes are ever part of one key.
constexpr int TERMINAL_KEY_MAX = 16;
int TerminalKeyComplete(const unsigned char* bytes, int count);

// One console key event as the Windows console reports it.
struct ConsoleKeyRecord {
    int keyDown;                // nonzero when the key went down
    unsigned short virtualKey;  // the virtual-key code
    unsigned short character;   // the character the key yields, 0 for none
};

// Returns 1 when the event ends the key wait: a key that goes down and yields
// a character, or goes down and is a function or cursor key. Key releases and
// modifier keys pressed alone do not count.
int ConsoleKeyEndsWait(const ConsoleKeyRecord& record);

// A character outside the Basic Multilingual Plane reaches the console as two
// events, its high surrogate and then its low surrogate, each with its own
// key release. Returns 1 when the event that ended the wait is the high half
// of such a character, whose rest the wait must take as well.
int ConsoleKeyStartsPair(const ConsoleKeyRecord& record);

// What the wait does with the next event while it takes the rest of such a
// character.
enum ConsolePairStep {
    CONSOLE_PAIR_TAKE,       // part of the character: take it and look at the next
    CONSOLE_PAIR_TAKE_LAST,  // the character's last event: take it and stop
    CONSOLE_PAIR_LEAVE,      // another key's: leave it queued and stop
};
ConsolePairStep ConsoleKeyRestOfPair(const ConsoleKeyRecord& next);
