// trelvo-fleet's reading of trelvo's output: every text trelvo can end with
// and the outcome it stands for, fed in one piece and byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fleet/fleet.h"

namespace {

// What comes before the progress line in a normal run: the banner, an empty line and the size of
// the image.
const std::string kStart =
    "Trelvo Firmware Update Utility.   Dec 18 2026 15:02:11\n\n131072 bytes loaded\n";
// The last line of a finished run. The case "ended early" lacks just this line and is an error,
// although the update reached 100 % and its closing text arrived.
const std::string kPrompt = "Press any key to continue\n";

// The progress line with the percentages of the blocks from 0 to last drawn.
std::string Progress(int drawnBlocks, bool complete, bool end = true) {
    // Seven blanks follow the address. Each draw goes back five places and writes five characters,
    // so two blanks stay in front of it.
    std::string line = "Updating 10.0.0.1       ";
    for (int block = 0; block < drawnBlocks; ++block) {
        char draw[16];
        // The division rounds down: 257 drawn blocks end with block 256 at 50 %, and 40 end with
        // block 39 at 7 %. All 512 end at 99 %, so 100 % appears only when complete is set.
        std::snprintf(draw, sizeof draw, "\b\b\b\b\b%3d %%", block * 100 / 512);
        line += draw;
    }
    if (complete)
        line += "\b\b\b\b\b100 %";
    // Without the line end the line stays open, for a run killed in the middle of it or a case
    // that adds a draw of its own.
    return end ? line + "\n" : line;
}

// status is the signal's number when signalled is 1, otherwise the exit status. A percent of -1
// means that no percentage was drawn.
struct OutcomeCase {
    const char* name;
    std::string output;
    const char* expect;  // --expect, or nullptr
    int signalled;
    int status;
    int outcome;
    int percent;
    const char* detail;
};

const OutcomeCase kCases[] = {
    {"ok", kStart + Progress(512, true) + "Update complete\n" + kPrompt, "Update complete", 0, 0,
     OUTCOME_OK, 100, "Update complete"},
    // Without --expect nothing tells success from a device's own failure.
    {"no --expect", kStart + Progress(512, true) + "Update complete\n" + kPrompt, nullptr, 0, 0,
     OUTCOME_UNCONFIRMED, 100, "closing text 'Update complete'; give --expect TEXT"},
    {"no --expect, a failure's text", kStart + Progress(512, true) + "Flash failed\n" + kPrompt,
     nullptr, 0, 0, OUTCOME_UNCONFIRMED, 100, "closing text 'Flash failed'; give --expect TEXT"},
    {"ok, expected, line end and zero shown visibly",
     kStart + Progress(512, true) + "Update complete\\x0d\\x0a\n" + kPrompt, "Update complete\r\n",
     0, 0, OUTCOME_OK, 100, "Update complete"},
    {"ok from a pipe on Windows, CR LF line ends",
     "Trelvo Firmware Update Utility.   Dec 18 2026 15:02:11\r\n\r\n131072 bytes loaded\r\n"
     "Updating 10.0.0.1       \b\b\b\b\b  0 %\b\b\b\b\b100 %\r\nDone\r\r\nPress any key to "
     "continue\r\n",
     "Done", 0, 0, OUTCOME_OK, 100, "Done"},
    {"not the expected text", kStart + Progress(512, true) + "Update failed\n" + kPrompt,
     "Update complete", 0, 0, OUTCOME_UNCONFIRMED, 100,
     "closing text 'Update failed', not 'Update complete'"},
    {"no closing text", kStart + Progress(512, true) + "\n" + kPrompt, nullptr, 0, 0,
     OUTCOME_UNCONFIRMED, 100, "no closing text"},
    {"only a line end", kStart + Progress(512, true) + "\\x0d\\x0a\n" + kPrompt, nullptr, 0, 0,
     OUTCOME_UNCONFIRMED, 100, "no closing text"},
    {"wrong product", kStart + Progress(257, false) + "Incorrect ROM for this product\n" + kPrompt,
     nullptr, 0, 0, OUTCOME_REFUSED, 50, "Incorrect ROM for this product"},
    {"flash failed", kStart + Progress(1, false) + "Flash programming failed\n" + kPrompt, nullptr,
     0, 0, OUTCOME_REFUSED, 0, "Flash programming failed"},
    {"unknown error", kStart + Progress(385, false) + "Unknown error\n" + kPrompt, nullptr, 0, 0,
     OUTCOME_FAILED, 75, "Unknown error"},
    // A send that failed: the progress line ends below 100 % and the closing
    // text (here none) follows.
    {"send failed", kStart + Progress(100, false, false) + "\b\b\b\b\b 19 %\n\n" + kPrompt, nullptr,
     0, 0, OUTCOME_FAILED, 19, "a block could not be sent"},
    {"login error", kStart + "Login error\n" + kPrompt, nullptr, 0, 0, OUTCOME_LOGIN_FAILED, -1,
     "Login error"},
    {"connect error", kStart + "Connect error\n" + kPrompt, nullptr, 0, 0, OUTCOME_UNREACHABLE, -1,
     "Connect error"},
    {"socket error", kStart + "Socket create error\n" + kPrompt, nullptr, 0, 0, OUTCOME_UNREACHABLE,
     -1, "Socket create error"},
    {"login line not sent", kStart + kPrompt, nullptr, 0, 0, OUTCOME_FAILED, -1,
     "the connection broke during the login"},
    {"invalid address", kStart + "Invalid IP address\n" + kPrompt, nullptr, 0, 0, OUTCOME_ERROR, -1,
     "Invalid IP address"},
    {"image refused",
     "Trelvo Firmware Update Utility.   Dec 18 2026 15:02:11\n\n10 bytes loaded\n"
     "Error: Invalid ROM image file\n" +
         kPrompt,
     nullptr, 0, 0, OUTCOME_ERROR, -1, "Error: Invalid ROM image file"},
    {"file not found",
     "Trelvo Firmware Update Utility.   Dec 18 2026 15:02:11\n\n'x.bin' file not found\n" + kPrompt,
     nullptr, 0, 0, OUTCOME_ERROR, -1, "'x.bin' file not found"},
    {"killed mid-upload", kStart + Progress(40, false, false), nullptr, 1, 9, OUTCOME_ERROR, 7,
     "trelvo ended by signal 9"},
    {"ended early", kStart + Progress(512, true) + "Update complete\n", nullptr, 0, 0,
     OUTCOME_ERROR, 100, "trelvo's output ended early"},
    {"exit status", kStart + kPrompt, nullptr, 0, 3, OUTCOME_ERROR, -1,
     "trelvo ended with exit status 3"},
    {"not trelvo", "hello\n", nullptr, 0, 0, OUTCOME_ERROR, -1, "trelvo printed no banner: hello"},
    {"nothing", "", nullptr, 0, 0, OUTCOME_ERROR, -1, "trelvo printed nothing"},
};

TEST(FleetOutcome, EveryEndingOfTrelvo) {
    for (const OutcomeCase& c : kCases) {
        // Byte by byte, a CR LF pair or a run of backspaces is split between calls, so what was
        // read so far has to be kept in TrelvoOutput. The verdict must not depend on how the
        // output was cut.
        for (int piece : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (piece ? ", byte by byte" : ", in one piece"));
            TrelvoOutput output;
            std::vector<std::string> messages;
            if (piece) {
                // byte is a copy that lasts one round of the loop, so OutputTake must not keep the
                // pointer it gets.
                for (char byte : c.output)
                    OutputTake(&output, &byte, 1, &messages);
            } else {
                OutputTake(&output, c.output.data(), static_cast<int>(c.output.size()), &messages);
            }
            std::string expect = c.expect != nullptr ? c.expect : "";
            // A null pointer means that no text is expected, which is not the same as expecting an
            // empty one.
            Verdict verdict =
                JudgeOutput(output, c.signalled, c.status, c.expect != nullptr ? &expect : nullptr);
            // Names are compared instead of numbers so that a failure can be read.
            EXPECT_STREQ(OutcomeName(verdict.outcome), OutcomeName(c.outcome));
            EXPECT_EQ(verdict.percent, c.percent);
            EXPECT_EQ(verdict.detail, c.detail);
        }
    }
}

// The probe run's verdicts that mean "trelvo refuses the image", against
// endings that say the program is not a usable trelvo.
TEST(FleetOutcome, ImageRefusals) {
    // The decision rests on the wording of the detail, so a changed message must be changed here
    // too. The last two rows are near misses: one lacks the final word, the other the opening
    // quote. An empty file name between the quotes still counts as a refusal.
    const struct {
        const char* detail;
        int refusal;
    } cases[] = {
        {"Error: Invalid ROM image file", 1},
        {"Error: Cannot read ROM image file", 1},
        {"Error: ROM image file is larger than 131072 bytes", 1},
        {"'x.bin' file not found", 1},
        {"'' file not found", 1},
        {"Invalid IP address", 0},
        {"trelvo printed no banner: hello", 0},
        {"Error: Invalid ROM image", 0},
        {"x.bin' file not found", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsImageRefusal(c.detail), c.refusal) << c.detail;
}

// The results file's strings: what a JSON reader must get back.
TEST(FleetJson, Strings) {
    const struct {
        std::string text;
        const char* json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"cr\rlf\n\x07\x7f", "\"cr\\u000dlf\\u000a\\u0007\\u007f\""},
        {"logs-\xc3\xa9", "\"logs-\xc3\xa9\""},                    // é, as it is
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},              // U+1F600
        {"\xff\xc3", "\"\\\\xff\\\\xc3\""},                        // no UTF-8
        {"\xc0\xaf", "\"\\\\xc0\\\\xaf\""},                        // overlong
        {"\xed\xa0\x80", "\"\\\\xed\\\\xa0\\\\x80\""},             // surrogate
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},              // U+10FFFF, the last there is
        {"\xf4\x90\x80\x80", "\"\\\\xf4\\\\x90\\\\x80\\\\x80\""},  // past it
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.text), c.json) << c.text;
}

TEST(FleetOutcome, TranscriptMessages) {
    TrelvoOutput output;
    std::vector<std::string> messages;
    // A percentage drawn again for the next block is no new message.
    std::string text = kStart + "Updating 10.0.0.1       \b\b\b\b\b  0 %\b\b\b\b\b  0 %" +
                       "\b\b\b\b\b 50 %\b\b\b\b\b 50 %\b\b\b\b\b100 %\nUpdate complete\n" + kPrompt;
    OutputTake(&output, text.data(), static_cast<int>(text.size()), &messages);
    const std::vector<std::string> expected = {
        "Trelvo Firmware Update Utility.   Dec 18 2026 15:02:11",
        "",
        "131072 bytes loaded",
        "Updating 10.0.0.1    0 %",
        "Updating 10.0.0.1   50 %",
        "Updating 10.0.0.1  100 %",
        "Update complete",
        "Press any key to continue",
    };
    EXPECT_EQ(messages, expected);

    // The same from a text-mode pipe, as on Windows: CR LF line ends.
    TrelvoOutput crlf;
    std::vector<std::string> crlfMessages;
    std::string crlfText;
    for (char c : text)
        crlfText += c == '\n' ? std::string("\r\n") : std::string(1, c);
    OutputTake(&crlf, crlfText.data(), static_cast<int>(crlfText.size()), &crlfMessages);
    EXPECT_EQ(crlfMessages, expected);
}

struct CsvCase {
    std::string text;
    std::vector<std::vector<std::string>> records;
    int open;  // a quote left open at the end
};

// A last record needs no line end, and a line end at the end of the text starts no further record.
// A line end inside quotes belongs to the field, and a lone comma makes two empty fields. With a
// quote left open the whole record is dropped, even the finished field before it.
const CsvCase kCsv[] = {
    {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}, 0},
    {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}, 0},
    {"\"x,y\",\"say \"\"hi\"\"\"\r\n", {{"x,y", "say \"hi\""}}, 0},
    {"\"two\r\nlines\",\r\n", {{"two\r\nlines", ""}}, 0},
    {",\r\n", {{"", ""}}, 0},
    {"a,\"open\r\n", {}, 1},
};

TEST(FleetCsv, Records) {
    for (const CsvCase& c : kCsv) {
        SCOPED_TRACE(c.text);
        std::size_t at = 0;
        // The same vector serves every call, so ReadCsvRecord has to replace its contents;
        // otherwise the second record of the first row would be a, b, 1, 2.
        std::vector<std::string> fields;
        std::vector<std::vector<std::string>> records;
        int read = 0;
        // 1 means a record was read and the position moved on. Both 0, the end of the text, and
        // -1, an open quote, stop the loop, so the last result is checked below.
        while ((read = ReadCsvRecord(c.text, &at, &fields)) == 1)
            records.push_back(fields);
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(read, c.open ? -1 : 0);
    }
}

}  // namespace
