// The fleet's reader of trelvo's output, OutputTake and JudgeOutput, which
// decides each device's outcome and detail, on output of any contents that
// arrives in pieces of any size.
//
// Input: one byte of flags (bit 0: trelvo ended by a signal; bit 1: a
// closing text is expected; bits 2 to 7: the exit status or signal number,
// so mostly 0 when bits 2 to 7 are clear), then, when a text is expected,
// one byte of its length and that many bytes, then the output: each piece
// is one byte of length (0 stands for 1) followed by that many bytes, to
// the end of the input.
//
// Each run is held against the rules: the same output read whole and read
// in the pieces gives the same messages and the same verdict; what is kept
// stays within its bound whatever the length; the verdict is one of the
// outcomes that a finished trelvo can have; ok comes only at 100 % with a
// closing text, the expected one when one is expected; a detail holds only
// printable ASCII (trelvo's own bytes shown as \xNN), so a result line can
// never carry a terminal's control sequence.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fleet/fleet.h"

namespace {

// The bound of each kept text (fleet/outcome.cpp), with room for the
// message being drawn.
constexpr std::size_t KEPT_BOUND = 4096 + 8;

[[noreturn]] void Fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\ndetail: %s\n", what, detail.c_str());
    std::abort();
}

int SameOutput(const TrelvoOutput& a, const TrelvoOutput& b) {
    return a.head == b.head && a.progress == b.progress && a.draw == b.draw &&
           a.backspaces == b.backspaces && a.percent == b.percent && a.state == b.state &&
           a.tail == b.tail && a.line == b.line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    std::size_t at = 0;
    int flags = data[at++];
    int signalled = flags & 1;
    int status = flags >> 2;
    std::string expect;
    int hasExpect = (flags & 2) != 0;
    if (hasExpect && at < size) {
        std::size_t length = data[at++];
        for (; length > 0 && at < size; --length)
            expect += static_cast<char>(data[at++]);
    }

    TrelvoOutput pieces;
    std::vector<std::string> piecesMessages;
    std::string whole;
    while (at < size) {
        std::size_t length = data[at++];
        if (length == 0)
            length = 1;
        if (length > size - at)
            length = size - at;
        const char* bytes = reinterpret_cast<const char*>(data + at);
        OutputTake(&pieces, bytes, static_cast<int>(length), &piecesMessages);
        whole.append(bytes, length);
        at += length;
    }
    TrelvoOutput once;
    std::vector<std::string> onceMessages;
    OutputTake(&once, whole.data(), static_cast<int>(whole.size()), &onceMessages);
    if (!SameOutput(pieces, once) || piecesMessages != onceMessages)
        Fault("the output read in pieces differs from the output read whole", whole);
    for (const std::string* kept :
         {&once.head, &once.progress, &once.draw, &once.tail, &once.line}) {
        if (kept->size() > KEPT_BOUND)
            Fault("a kept text grew past its bound", std::to_string(kept->size()));
    }

    const std::string* expected = hasExpect ? &expect : nullptr;
    Verdict verdict = JudgeOutput(once, signalled, status, expected);
    Verdict again = JudgeOutput(pieces, signalled, status, expected);
    if (verdict.outcome != again.outcome || verdict.percent != again.percent ||
        verdict.detail != again.detail)
        Fault("one output judged two ways", verdict.detail);

    switch (verdict.outcome) {
        case OUTCOME_OK:
        case OUTCOME_UNCONFIRMED:
        case OUTCOME_REFUSED:
        case OUTCOME_FAILED:
        case OUTCOME_LOGIN_FAILED:
        case OUTCOME_UNREACHABLE:
        case OUTCOME_ERROR:
            break;
        default:
            Fault("an outcome that a finished trelvo cannot have", OutcomeName(verdict.outcome));
    }
    if ((signalled || status != 0) && verdict.outcome != OUTCOME_ERROR)
        Fault("a trelvo that failed judged other than error", verdict.detail);
    if (verdict.outcome == OUTCOME_OK) {
        if (verdict.percent != 100 || verdict.detail.empty())
            Fault("ok without 100 % and a closing text", verdict.detail);
        if (expected != nullptr && verdict.detail != ClosingForm(expect))
            Fault("ok with a closing text other than the expected", verdict.detail);
    }
    if (verdict.percent != -1 && verdict.percent != once.percent)
        Fault("a percentage that trelvo never drew", std::to_string(verdict.percent));
    for (char c : verdict.detail) {
        if (c < 0x20 || c > 0x7E)
            Fault("a detail with a byte outside printable ASCII", verdict.detail);
    }
    return 0;
}
