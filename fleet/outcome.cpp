// Reading trelvo's output and telling the device's outcome from it.
//
// trelvo prints fixed texts only (see trelvo(1)). After the banner and the
// loading line a run prints one of:
//
//   Socket create error | Connect error        -> unreachable
//   Login error                                -> login-failed
//   (nothing: a login line could not be sent)  -> failed
//   "Updating ADDRESS" and seven blanks, then for every block five
//   backspaces and "%3d %", and a line end; then one of
//     "Incorrect ROM for this product"          -> refused
//     "Flash programming failed"                -> refused
//     "Unknown error"                           -> failed
//     the device's closing text, after "100 %"  -> ok when it is the text
//                                                 given with --expect, else
//                                                 unconfirmed
//     the closing text, after less than 100 %   -> failed (a send failed)
//   and at the very end "Press any key to continue".
//
// Anything else (an image or address message, a missing closing prompt, a
// trelvo that died) is an error. On a terminal trelvo writes the closing text
// in its visible form (bytes outside 0x20..0x7E as \xNN); into a pipe, as on
// Windows, it writes the device's bytes, and a text-mode C runtime writes each
// line end as CR LF. Both are brought to the visible form before comparing.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "fleet/fleet.h"
#include "platform/console.h"

namespace {

// The most kept of the text around the progress line; a run of trelvo
// prints a few hundred bytes there.
constexpr std::size_t KEPT_MAX = 4096;

constexpr char PROGRESS_START[] = "Updating ";
constexpr char PROMPT[] = "Press any key to continue\n";
constexpr char BANNER_START[] = "Trelvo Firmware Update Utility.";

const char* const OUTCOME_NAMES[OUTCOME_COUNT] = {
    "pending",     "ok",        "unconfirmed", "refused", "failed",  "login-failed",
    "unreachable", "timed-out", "held",        "stopped", "skipped", "error",
};

void Keep(std::string* text, char byte) {
    if (text->size() < KEPT_MAX)
        *text += byte;
}

// Text-mode line ends back to plain ones.
std::string PlainLineEnds(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        plain += text[i];
    }
    return plain;
}

int EndsWith(const std::string& text, const char* end) {
    std::size_t length = std::strlen(end);
    return text.size() >= length && text.compare(text.size() - length, length, end) == 0;
}

// The lines of the text, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of Verdict's fields.
Verdict Make(int outcome, int percent, const std::string& detail) {
    Verdict verdict;
    verdict.outcome = outcome;
    verdict.percent = percent;
    // trelvo's own lines may carry the device's or the system's bytes; the
    // result line, the CSV and the JSON take them in the visible form, as a
    // terminal shows the closing text.
    verdict.detail = ConsoleVisibleText(detail.data(), static_cast<int>(detail.size()));
    return verdict;
}

}  // namespace

const char* OutcomeName(int outcome) {
    return outcome >= 0 && outcome < OUTCOME_COUNT ? OUTCOME_NAMES[outcome] : "";
}

int OutcomeByName(const std::string& word) {
    for (int i = 0; i < OUTCOME_COUNT; ++i) {
        if (word == OUTCOME_NAMES[i])
            return i;
    }
    return -1;
}

void OutputTake(TrelvoOutput* output, const char* bytes, int count,
                std::vector<std::string>* messages) {
    for (int i = 0; i < count; ++i) {
        char byte = bytes[i];
        if (output->state == 1) {
            if (byte == '\n') {
                output->state = 2;
                continue;
            }
            if (byte == '\b') {
                ++output->backspaces;
                output->draw.clear();
                continue;
            }
            if (output->backspaces == 0) {
                Keep(&output->progress, byte);
                continue;
            }
            Keep(&output->draw, byte);
            if (byte == '%') {
                // One percentage drawn: the screen shows the line with the
                // last five characters stepped back over.
                int percent = static_cast<int>(std::strtol(output->draw.c_str(), nullptr, 10));
                std::string shown = output->progress;
                std::size_t back = static_cast<std::size_t>(output->backspaces);
                shown.resize(shown.size() > back ? shown.size() - back : 0);
                // trelvo draws the percentage again for every block; the
                // transcript keeps a line only where the number changes.
                if (percent != output->percent)
                    messages->push_back(shown + output->draw);
                output->percent = percent;
                output->progress = shown + output->draw;
                output->backspaces = 0;
                output->draw.clear();
            }
            continue;
        }

        Keep(output->state == 0 ? &output->head : &output->tail, byte);
        if (byte == '\n') {
            // A text-mode line end is CR LF; the message is the line without it.
            if (!output->line.empty() && output->line.back() == '\r')
                output->line.pop_back();
            messages->push_back(output->line);
            output->line.clear();
            continue;
        }
        Keep(&output->line, byte);
        if (output->state == 0 && output->line == PROGRESS_START) {
            output->state = 1;
            output->head.resize(output->head.size() - std::strlen(PROGRESS_START));
            output->progress = PROGRESS_START;
            output->line.clear();
        }
    }
}

int IsImageRefusal(const std::string& detail) {
    static const char* const REFUSALS[] = {
        "Error: Invalid ROM image file",
        "Error: Cannot read ROM image file",
        "Error: ROM image file is larger than 131072 bytes",
    };
    if (std::any_of(std::begin(REFUSALS), std::end(REFUSALS),
                    [&](const char* refusal) { return detail == refusal; }))
        return 1;
    // "'%s' file not found", whatever the name.
    const std::string notFound = "' file not found";
    return detail.size() > notFound.size() && detail[0] == '\'' &&
           detail.compare(detail.size() - notFound.size(), notFound.size(), notFound) == 0;
}

std::string ClosingForm(const std::string& text) {
    std::string visible = ConsoleVisibleText(text.data(), static_cast<int>(text.size()));
    for (;;) {
        if (EndsWith(visible, "\\x0d") || EndsWith(visible, "\\x0a") ||
            EndsWith(visible, "\\x00")) {
            visible.resize(visible.size() - 4);
        } else {
            return visible;
        }
    }
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of the declaration.
Verdict JudgeOutput(const TrelvoOutput& output, int signalled, int status,
                    const std::string* expect) {
    if (signalled)
        return Make(OUTCOME_ERROR, output.percent,
                    "trelvo ended by signal " + std::to_string(status));
    if (status != 0)
        return Make(OUTCOME_ERROR, output.percent,
                    "trelvo ended with exit status " + std::to_string(status));

    std::vector<std::string> head = Lines(PlainLineEnds(output.head));
    if (head.empty() || head[0].compare(0, std::strlen(BANNER_START), BANNER_START) != 0)
        return Make(OUTCOME_ERROR, output.percent,
                    head.empty() ? "trelvo printed nothing"
                                 : "trelvo printed no banner: " + ClosingForm(head[0]));
    // The banner, an empty line, then the messages of the run.
    head.erase(head.begin(), head.begin() + std::min<std::ptrdiff_t>(
                                                2, static_cast<std::ptrdiff_t>(head.size())));
    if (head.empty() || !EndsWith(head[0], " bytes loaded"))
        return Make(OUTCOME_ERROR, -1, head.empty() ? "trelvo's output ended early" : head[0]);
    head.erase(head.begin());

    if (output.state == 0) {
        std::string text = PlainLineEnds(output.head);
        if (!EndsWith(text, PROMPT))
            return Make(OUTCOME_ERROR, -1, "trelvo's output ended early");
        head.pop_back();  // the closing prompt
        if (head.empty())
            return Make(OUTCOME_FAILED, -1, "the connection broke during the login");
        const std::string& message = head[0];
        if (head.size() == 1 && (message == "Connect error" || message == "Socket create error"))
            return Make(OUTCOME_UNREACHABLE, -1, message);
        if (head.size() == 1 && message == "Login error")
            return Make(OUTCOME_LOGIN_FAILED, -1, message);
        std::string all;
        for (const std::string& line : head)
            all += (all.empty() ? "" : "; ") + line;
        return Make(OUTCOME_ERROR, -1, all);
    }

    std::string tail = PlainLineEnds(output.tail);
    if (output.state != 2 || !EndsWith(tail, PROMPT))
        return Make(OUTCOME_ERROR, output.percent, "trelvo's output ended early");
    tail.resize(tail.size() - std::strlen(PROMPT));
    if (output.percent == 100) {
        // The closing text and the line end trelvo puts after it.
        if (!tail.empty() && tail.back() == '\n')
            tail.pop_back();
        std::string closing = ClosingForm(tail);
        if (closing.empty())
            return Make(OUTCOME_UNCONFIRMED, 100, "no closing text");
        // Only the text that the user named means success: the same device
        // may close with "Update complete" or with "Flash failed", and
        // nothing in trelvo's output tells them apart.
        Verdict verdict =
            expect == nullptr ? Make(OUTCOME_UNCONFIRMED, 100,
                                     "closing text '" + closing + "'; give --expect TEXT")
            : closing != ClosingForm(*expect)
                ? Make(OUTCOME_UNCONFIRMED, 100,
                       "closing text '" + closing + "', not '" + ClosingForm(*expect) + "'")
                : Make(OUTCOME_OK, 100, closing);
        verdict.closing = closing;
        return verdict;
    }
    if (tail == "Incorrect ROM for this product\n" || tail == "Flash programming failed\n")
        return Make(OUTCOME_REFUSED, output.percent, tail.substr(0, tail.size() - 1));
    if (tail == "Unknown error\n")
        return Make(OUTCOME_FAILED, output.percent, "Unknown error");
    if (!tail.empty() && tail.back() == '\n')
        tail.pop_back();
    std::string closing = ClosingForm(tail);
    return Make(OUTCOME_FAILED, output.percent,
                closing.empty() ? "a block could not be sent"
                                : "a block could not be sent; closing text '" + closing + "'");
}
