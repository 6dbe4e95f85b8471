// The run's input: the addresses from the command line and the device list,
// the password file and an earlier run's results for --only-failed.
//
// Device list (--list FILE, "-" for standard input), one device a line:
//
//   ADDRESS [PASSWORD]      # a word that begins with '#' starts a comment
//
// Words are separated by blanks or tabs; a line with no word is ignored; a
// line end may be LF or CR LF. The password is one word; a line without one
// takes the run's password (-P, --password-file, else empty).
//
// Password file (--password-file FILE): its first line, without the line end.
//
// Earlier results (--only-failed FILE): the CSV that --csv writes, RFC 4180,
// with a header line naming at least the columns "address" and "outcome".
// The devices it records as ok, or as skipped (which a run with --only-failed
// records for the devices an earlier run had updated), are skipped.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "device/address.h"
#include "fleet/fleet.h"

namespace {

// The most a list or results file may hold; far more than any fleet.
constexpr std::size_t INPUT_FILE_MAX = std::size_t{16} * 1024 * 1024;

// The whole file, or 0 with a message.
int ReadWhole(const char* path, std::string* text) {
    std::FILE* file = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
    if (file == nullptr) {
        (void)std::fprintf(stderr, "trelvo-fleet: cannot open '%s': %s\n", path,
                           std::strerror(errno));
        return 0;
    }
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text->append(buffer, count);
        if (text->size() > INPUT_FILE_MAX) {
            (void)std::fprintf(stderr, "trelvo-fleet: '%s' is too long\n", path);
            if (file != stdin)
                (void)std::fclose(file);
            return 0;
        }
    }
    int failed = std::ferror(file);
    if (file != stdin)
        (void)std::fclose(file);
    if (failed) {
        (void)std::fprintf(stderr, "trelvo-fleet: cannot read '%s'\n", path);
        return 0;
    }
    return 1;
}

std::string WithoutLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

}  // namespace

int ReadPasswordFile(const char* path) {
    std::string text;
    if (!ReadWhole(path, &text))
        return 0;
    Password = WithoutLineEnd(text.substr(0, text.find('\n')));
    return 1;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of the declaration.
int AddAddress(const std::string& text, const std::string& password, const std::string& where) {
    // The address field of trelvo holds at most 31 characters; a longer
    // argument is refused there, whatever it holds.
    if (text.size() >= static_cast<std::size_t>(TARGET_ADDRESS_SIZE) ||
        text.find('\0') != std::string::npos || CheckIpAddress(text.c_str()) == 0) {
        (void)std::fprintf(stderr, "trelvo-fleet: %s: not an address trelvo accepts: '%s'\n",
                           where.c_str(), text.c_str());
        return 0;
    }
    Device device;
    device.address = ConnectionAddress(text.c_str());
    device.password = password;
    device.where = where;
    Devices.push_back(device);
    return 1;
}

int ReadDeviceList(const char* path) {
    std::string text;
    if (!ReadWhole(path, &text))
        return 0;
    std::string name = std::strcmp(path, "-") == 0 ? "standard input" : path;
    std::size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = WithoutLineEnd(text.substr(at, end - at));
        at = end + 1;
        ++number;

        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            if (i >= line.size() || line[i] == '#')
                break;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
            words.push_back(line.substr(start, i - start));
        }
        if (words.empty())
            continue;
        std::string where = name + " line " + std::to_string(number);
        if (words.size() > 2) {
            (void)std::fprintf(stderr, "trelvo-fleet: %s: more than an address and a password\n",
                               where.c_str());
            return 0;
        }
        if (!AddAddress(words[0], words.size() == 2 ? words[1] : Password, where))
            return 0;
    }
    return 1;
}

int CheckDeviceTable() {
    std::set<std::string> seen;
    for (const Device& device : Devices) {
        if (!seen.insert(device.address).second) {
            (void)std::fprintf(stderr, "trelvo-fleet: %s: %s is named twice\n",
                               device.where.c_str(), device.address.c_str());
            return 0;
        }
    }
    return 1;
}

int ReadCsvRecord(const std::string& text, std::size_t* at, std::vector<std::string>* fields) {
    fields->clear();
    std::size_t i = *at;
    if (i >= text.size())
        return 0;
    std::string field;
    for (;;) {
        if (i < text.size() && text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= text.size())
                    return -1;
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
        }
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
            field += text[i++];
        fields->push_back(field);
        field.clear();
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        if (i < text.size() && text[i] == '\r')
            ++i;
        if (i < text.size() && text[i] == '\n')
            ++i;
        *at = i;
        return 1;
    }
}

int ApplyOnlyFailed(const char* path) {
    std::string text;
    if (!ReadWhole(path, &text))
        return 0;
    std::size_t at = 0;
    std::vector<std::string> fields;
    int addressColumn = -1;
    int outcomeColumn = -1;
    int detailColumn = -1;
    if (ReadCsvRecord(text, &at, &fields) == 1) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] == "address")
                addressColumn = static_cast<int>(i);
            if (fields[i] == "outcome")
                outcomeColumn = static_cast<int>(i);
            if (fields[i] == "detail")
                detailColumn = static_cast<int>(i);
        }
    }
    if (addressColumn < 0 || outcomeColumn < 0) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: '%s' is not a trelvo-fleet CSV: no header line with "
                           "address and outcome\n",
                           path);
        return 0;
    }
    // A device an earlier --only-failed run skipped was ok before it, so a
    // run on that run's results skips it too, with the same detail.
    std::map<std::string, std::string> done;
    int record = 1;
    int read = 0;
    while ((read = ReadCsvRecord(text, &at, &fields)) == 1) {
        ++record;
        if (fields.size() == 1 && fields[0].empty())
            continue;
        std::size_t needed = static_cast<std::size_t>(std::max(addressColumn, outcomeColumn));
        if (fields.size() <= needed || OutcomeByName(fields[outcomeColumn]) < 0) {
            (void)std::fprintf(stderr, "trelvo-fleet: '%s' record %d: not a result row\n", path,
                               record);
            return 0;
        }
        std::string address = ConnectionAddress(fields[addressColumn].c_str());
        if (fields[outcomeColumn] == "ok")
            done[address] = "ok in " + std::string(path);
        if (fields[outcomeColumn] == "skipped" && detailColumn >= 0 &&
            fields.size() > static_cast<std::size_t>(detailColumn))
            done[address] = fields[detailColumn];
        else if (fields[outcomeColumn] == "skipped")
            done[address] = "skipped in " + std::string(path);
    }
    if (read < 0) {
        (void)std::fprintf(stderr, "trelvo-fleet: '%s' record %d: a quote is not closed\n", path,
                           record + 1);
        return 0;
    }
    for (Device& device : Devices) {
        auto found = done.find(device.address);
        if (found != done.end()) {
            device.outcome = OUTCOME_SKIPPED;
            device.detail = found->second;
        }
    }
    return 1;
}
