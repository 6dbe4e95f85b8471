// Reading JSON back as the results files and run records hold it: what a
// value becomes, and where a text that is no JSON is found to be none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/fleet.h"

namespace {

// The value written back in one plain form: strings through JsonString,
// numbers and words as read, members and items in their order.
std::string Shown(const JsonValue& value) {
    switch (value.type) {
        case JSON_STRING:
            return JsonString(value.text);
        case JSON_ARRAY: {
            std::string text = "[";
            for (const JsonValue& item : value.items)
                text += (text.size() > 1 ? "," : "") + Shown(item);
            return text + "]";
        }
        case JSON_OBJECT: {
            std::string text = "{";
            for (const auto& member : value.members)
                text += (text.size() > 1 ? "," : "") + JsonString(member.first) + ":" +
                        Shown(member.second);
            return text + "}";
        }
        default:
            return value.text;
    }
}

TEST(FleetJson, Values) {
    struct Case {
        const char* text;
        const char* shown;  // nullptr: refused
        std::size_t at;     // where reading stopped
    };
    const Case cases[] = {
        {"null", "null", 4},
        {" true ", "true", 5},
        {"-0.5e+3,", "-0.5e+3", 7},
        {"100", "100", 3},
        {"{\"a\":1,\"b\":[null,false,\"x\"],\"c\":{}}",
         "{\"a\":1,\"b\":[null,false,\"x\"],\"c\":{}}", 35},
        {"{ \"a\" : \"\\u00e9\\ud83d\\ude00\\n\\\"\\/\" }",
         "{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\\u000a\\\"/\"}", 36},
        // A byte that JsonString wrote in its visible form stays that text.
        {"\"\\\\xff\"", "\"\\\\xff\"", 7},
        {"{\"a\":1", nullptr, 6},
        {"{\"a\" 1}", nullptr, 5},
        {"{a:1}", nullptr, 1},
        {"[1,]", nullptr, 3},
        {"01", "0", 1},
        {"1.", nullptr, 2},
        {"-", nullptr, 1},
        {"\"tab\there\"", nullptr, 4},
        {"\"\\ud800\"", nullptr, 7},
        {"\"\\udc00\"", nullptr, 7},
        {"\"\\x41\"", nullptr, 3},
        {"nul", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonValue value;
        std::size_t at = 0;
        int read = JsonRead(c.text, &at, &value);
        EXPECT_EQ(read, c.shown != nullptr);
        if (read) {
            EXPECT_EQ(Shown(value), c.shown);
        }
        EXPECT_EQ(at, c.at);
    }
    // Nesting is bounded, so that a hostile file cannot exhaust the stack.
    std::string deep(100, '[');
    JsonValue value;
    std::size_t at = 0;
    EXPECT_EQ(JsonRead(deep + std::string(100, ']'), &at, &value), 0);
}

TEST(FleetJson, Members) {
    JsonValue value;
    std::size_t at = 0;
    ASSERT_TRUE(JsonRead("{\"outcome\":\"ok\",\"wave\":2}", &at, &value));
    ASSERT_NE(JsonMember(value, "wave"), nullptr);
    EXPECT_EQ(JsonMember(value, "wave")->text, "2");
    EXPECT_EQ(JsonMember(value, "detail"), nullptr);
}

TEST(FleetJson, ResultRows) {
    struct Case {
        const char* text;
        int read;
        long line;  // the line read last: the bad one when refused
        std::size_t rows;
    };
    const char ok[] = "{\"address\":\"10.0.0.1\",\"outcome\":\"ok\"}";
    const Case cases[] = {
        {"", 1, 0, 0},
        {ok, 1, 1, 1},
        // Blank lines, CR LF and a last line without its end are fine.
        {"\n{\"address\":\"10.0.0.1\",\"outcome\":\"pending\"}\r\n \n", 1, 3, 1},
        {"{\"address\":\"10.0.0.1\",\"outcome\":\"great\"}\n", 0, 1, 0},
        {"{\"address\":1,\"outcome\":\"ok\"}", 0, 1, 0},
        {"{\"outcome\":\"ok\"}", 0, 1, 0},
        {"[1]", 0, 1, 0},
        {"{\"address\":\"10.0.0.1\",\"outcome\":\"ok\"} x", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<JsonValue> rows;
        long line = -1;
        EXPECT_EQ(ReadResultRows(c.text, &rows, &line), c.read);
        EXPECT_EQ(line, c.line);
        if (c.read) {
            EXPECT_EQ(rows.size(), c.rows);
        }
    }
    std::vector<JsonValue> rows;
    long line = 0;
    EXPECT_EQ(ReadResultRows(std::string(ok) + "\n" + ok + "\n{\"address\":", &rows, &line), 0);
    EXPECT_EQ(line, 3);
}

}  // namespace
