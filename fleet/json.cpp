// Reading JSON (RFC 8259), as trelvo-fleet writes it in its results files and
// run records, and as trelvo-report and --skip-updated read them back: one
// value from a text, with every member and item kept in the order written.
//
// A number is kept as the text it was written as, checked against the
// grammar, so that nothing is lost or rounded on its way to a report; a
// string's escapes are undone, \uXXXX into UTF-8 (a surrogate pair into its
// one character; a lone surrogate is refused, since no UTF-8 holds it).
// Values nest at most JSON_DEPTH_MAX deep: the files read here nest two.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fleet/fleet.h"

namespace {

constexpr int JSON_DEPTH_MAX = 64;

void SkipBlanks(const std::string& text, std::size_t* at) {
    while (*at < text.size() && std::strchr(" \t\r\n", text[*at]) != nullptr && text[*at] != '\0')
        ++*at;
}

int Digits(const std::string& text, std::size_t* at) {
    std::size_t start = *at;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9')
        ++*at;
    return *at > start;
}

int ReadNumber(const std::string& text, std::size_t* at, std::string* number) {
    std::size_t start = *at;
    if (text[*at] == '-')
        ++*at;
    if (*at < text.size() && text[*at] == '0')
        ++*at;
    else if (!Digits(text, at))
        return 0;
    if (*at < text.size() && text[*at] == '.') {
        ++*at;
        if (!Digits(text, at))
            return 0;
    }
    if (*at < text.size() && (text[*at] == 'e' || text[*at] == 'E')) {
        ++*at;
        if (*at < text.size() && (text[*at] == '+' || text[*at] == '-'))
            ++*at;
        if (!Digits(text, at))
            return 0;
    }
    *number = text.substr(start, *at - start);
    return 1;
}

// The four hexadecimal digits at *at, or -1.
long Hex4(const std::string& text, std::size_t* at) {
    if (*at + 4 > text.size())
        return -1;
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = text[(*at)++];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

void AppendUtf8(long code, std::string* text) {
    if (code < 0x80) {
        *text += static_cast<char>(code);
    } else if (code < 0x800) {
        *text += static_cast<char>(0xC0 | (code >> 6));
        *text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *text += static_cast<char>(0xE0 | (code >> 12));
        *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *text += static_cast<char>(0xF0 | (code >> 18));
        *text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The string whose opening quote is at *at.
int ReadString(const std::string& text, std::size_t* at, std::string* value) {
    ++*at;
    for (;;) {
        if (*at >= text.size())
            return 0;
        unsigned char c = static_cast<unsigned char>(text[*at]);
        if (c == '"') {
            ++*at;
            return 1;
        }
        if (c < 0x20)
            return 0;
        if (c != '\\') {
            *value += static_cast<char>(c);
            ++*at;
            continue;
        }
        if (++*at >= text.size())
            return 0;
        char escape = text[(*at)++];
        const char* simple = std::strchr("\"\\/bfnrt", escape);
        if (simple != nullptr && escape != '\0') {
            *value += "\"\\/\b\f\n\r\t"[simple - "\"\\/bfnrt"];
            continue;
        }
        if (escape != 'u')
            return 0;
        long code = Hex4(text, at);
        if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF))
            return 0;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (text.compare(*at, 2, "\\u") != 0)
                return 0;
            *at += 2;
            long low = Hex4(text, at);
            if (low < 0xDC00 || low > 0xDFFF)
                return 0;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(code, value);
    }
}

int ReadValue(const std::string& text, std::size_t* at, JsonValue* value, int depth) {
    SkipBlanks(text, at);
    if (*at >= text.size() || depth > JSON_DEPTH_MAX)
        return 0;
    char c = text[*at];
    if (c == '"') {
        value->type = JSON_STRING;
        return ReadString(text, at, &value->text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        value->type = JSON_NUMBER;
        return ReadNumber(text, at, &value->text);
    }
    for (const auto& word : {std::make_pair("null", JSON_NULL), std::make_pair("true", JSON_TRUE),
                             std::make_pair("false", JSON_FALSE)}) {
        if (text.compare(*at, std::strlen(word.first), word.first) == 0) {
            *at += std::strlen(word.first);
            value->type = word.second;
            value->text = word.first;
            return 1;
        }
    }
    if (c != '{' && c != '[')
        return 0;
    char close = c == '{' ? '}' : ']';
    value->type = c == '{' ? JSON_OBJECT : JSON_ARRAY;
    ++*at;
    SkipBlanks(text, at);
    if (*at < text.size() && text[*at] == close) {
        ++*at;
        return 1;
    }
    for (;;) {
        JsonValue item;
        if (value->type == JSON_OBJECT) {
            SkipBlanks(text, at);
            std::string key;
            if (*at >= text.size() || text[*at] != '"' || !ReadString(text, at, &key))
                return 0;
            SkipBlanks(text, at);
            if (*at >= text.size() || text[*at] != ':')
                return 0;
            ++*at;
            if (!ReadValue(text, at, &item, depth + 1))
                return 0;
            value->members.emplace_back(key, std::move(item));
        } else {
            if (!ReadValue(text, at, &item, depth + 1))
                return 0;
            value->items.push_back(std::move(item));
        }
        SkipBlanks(text, at);
        if (*at >= text.size())
            return 0;
        if (text[*at] == close) {
            ++*at;
            return 1;
        }
        if (text[*at] != ',')
            return 0;
        ++*at;
    }
}

}  // namespace

int JsonRead(const std::string& text, std::size_t* at, JsonValue* value) {
    *value = JsonValue();
    return ReadValue(text, at, value, 0);
}

const JsonValue* JsonMember(const JsonValue& object, const std::string& key) {
    auto member = std::find_if(object.members.begin(), object.members.end(),
                               [&key](const auto& each) { return each.first == key; });
    return member == object.members.end() ? nullptr : &member->second;
}

int ReadResultRows(const std::string& text, std::vector<JsonValue>* rows, long* line) {
    rows->clear();
    *line = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string row = text.substr(at, end - at);
        at = end + 1;
        ++*line;
        if (row.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        JsonValue value;
        std::size_t read = 0;
        if (!JsonRead(row, &read, &value) ||
            row.find_first_not_of(" \t\r", read) != std::string::npos || value.type != JSON_OBJECT)
            return 0;
        const JsonValue* address = JsonMember(value, "address");
        const JsonValue* outcome = JsonMember(value, "outcome");
        if (address == nullptr || address->type != JSON_STRING || address->text.empty() ||
            outcome == nullptr || outcome->type != JSON_STRING || OutcomeByName(outcome->text) < 0)
            return 0;
        rows->push_back(std::move(value));
    }
    return 1;
}
