#include "platform/keys.h"

namespace {

constexpr unsigned char ESC = 0x1b;

// Bytes in a UTF-8 character that starts with this byte; 1 for anything that
// cannot start a longer one.
int Utf8Length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

bool HighSurrogate(unsigned short unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool LowSurrogate(unsigned short unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

int TerminalKeyComplete(const unsigned char* bytes, int count) {
    if (count <= 0)
        return 0;
    if (count >= TERMINAL_KEY_MAX)
        return 1;
    unsigned char first = bytes[0];
    if (first != ESC) {
        return count >= Utf8Length(first) ? 1 : 0;
    }
    if (count == 1)
        return 0;
    if (bytes[1] == '[') {
        // Control sequence: parameters and intermediates, then a final byte.
        if (count == 2)
            return 0;
        // The Linux console sends its first function keys as ESC [ [ letter.
        if (count == 3 && bytes[2] == '[')
            return 0;
        unsigned char last = bytes[count - 1];
        return last >= 0x40 && last <= 0x7E ? 1 : 0;
    }
    if (bytes[1] == 'O')
        return count >= 3 ? 1 : 0;
    // Alt with a key that is itself a sequence: ESC before an escape
    // sequence or before a UTF-8 character.
    if (bytes[1] == ESC || Utf8Length(bytes[1]) > 1) {
        return TerminalKeyComplete(bytes + 1, count - 1);
    }
    // ESC followed by an ordinary byte is Alt with that key.
    return 1;
}

int ConsoleKeyEndsWait(const ConsoleKeyRecord& record) {
    if (!record.keyDown)
        return 0;
    if (record.character != 0)
        return 1;
    unsigned short key = record.virtualKey;
    // Page up and down, end, home and the four arrows.
    if (key >= 0x21 && key <= 0x28)
        return 1;
    // Insert and delete.
    if (key == 0x2D || key == 0x2E)
        return 1;
    // F1 to F24.
    if (key >= 0x70 && key <= 0x87)
        return 1;
    return 0;
}

int ConsoleKeyStartsPair(const ConsoleKeyRecord& record) {
    return record.keyDown && HighSurrogate(record.character) ? 1 : 0;
}

ConsolePairStep ConsoleKeyRestOfPair(const ConsoleKeyRecord& next) {
    // The low half's release ends the character. A console that reports no
    // releases goes from the low half to the next key at once, and a high
    // half going down always starts a new character.
    if (next.keyDown)
        return LowSurrogate(next.character) ? CONSOLE_PAIR_TAKE : CONSOLE_PAIR_LEAVE;
    if (HighSurrogate(next.character))
        return CONSOLE_PAIR_TAKE;
    if (LowSurrogate(next.character))
        return CONSOLE_PAIR_TAKE_LAST;
    return CONSOLE_PAIR_LEAVE;
}
