// The run's input: the addresses from the command line and the device list,
// the password file and an earlier run's results for --only-failed.
//
// Device list (--list FILE, "-" for standard input), one device a line:
//
//   ADDRESS [PASSWORD]      # a word that begins with '#' starts a comment
//
// Words are separated by blanks or tabs; a line with no word is ignored; a
// line end may be LF or CR LF. The password is one word; a line without one
// takes the run's password (--password-file, -P, TRELVO_PASSWORD, else
// empty).
//
// Password file (--password-file FILE, "-" for standard input): its first
// line, without the line end.
//
// A list and a password file may begin with a UTF-8 byte order mark, which
// some editors write; it is no part of the text. A zero byte in either is
// refused: trelvo could not be given it.
//
// The image (IMAGE, "-" for standard input): read once, before anything is
// started, into ImageData; every trelvo of the run is given exactly these
// bytes (see fleet/run.cpp), so that a file changed or replaced during the
// run changes nothing, and an image read from a pipe can be used at all.
//
// Devices left out (--exclude ADDRESS, --exclude-list FILE in the format of
// the device list, a password on a line left aside): skipped, detail
// "excluded". An address that the run does not name is refused: a typo must
// not let the device it meant be flashed.
//
// Earlier results (--only-failed FILE): the CSV that --csv writes, RFC 4180,
// with a header line naming at least the columns "address" and "outcome".
// The devices it records as ok, or as skipped (which a run with --only-failed
// records for the devices an earlier run had updated), are skipped; one that
// it records as skipped, "excluded", was not updated there and is not. The
// devices it records as tried and not ok are started after the others
// (those never tried there: held, stopped, pending or not in the file). When it
// has the column image_sha256, the rows of those devices must name this
// run's image there: a device updated with another image is not done.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "device/address.h"
#include "fleet/fleet.h"
#include "platform/file_identity.h"
#include "platform/process.h"

const char* ProgramName = "trelvo-fleet";

namespace {

// The most of the image that is read: as much as trelvo's loader reads, and
// one byte more, which tells that the file goes on past it; trelvo refuses
// such an image as too large, as the check run of the copy then shows.
constexpr std::size_t IMAGE_READ_MAX = (std::size_t{16} << 20) + 1;

// The most input faults said one by one; past them only their count.
constexpr int FAULTS_SHOWN = 20;
int Faults = 0;

// The most a list or results file may hold; far more than any fleet.
constexpr std::size_t INPUT_FILE_MAX = std::size_t{16} * 1024 * 1024;
// The most a password file may hold: its first line is the password, which
// trelvo sends in one short line.
constexpr std::size_t PASSWORD_FILE_MAX = std::size_t{64} * 1024;

int ReadWhole(const char* path, std::string* text) {
    return ReadInputFile(path, INPUT_FILE_MAX, text);
}

std::string ShownName(const char* path) {
    return std::strcmp(path, "-") == 0 ? "standard input" : path;
}

std::string WithoutLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of the declaration.
int ReadInputFile(const char* path, std::size_t limit, std::string* text, const char* what) {
    std::FILE* file = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
    if (file == nullptr) {
        (void)std::fprintf(stderr, "%s: cannot open '%s': %s; check the name\n", ProgramName, path,
                           std::strerror(errno));
        return 0;
    }
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text->append(buffer, count);
        if (text->size() > limit) {
            (void)std::fprintf(stderr,
                               "%s: '%s' is longer than %zu bytes, far more than any %s; "
                               "check the name\n",
                               ProgramName, path, limit, what);
            if (file != stdin)
                (void)std::fclose(file);
            return 0;
        }
    }
    int failed = std::ferror(file) ? errno : 0;
    if (file != stdin)
        (void)std::fclose(file);
    if (failed) {
        (void)std::fprintf(stderr, "%s: cannot read '%s': %s; give a file that can be read\n",
                           ProgramName, path, std::strerror(failed));
        return 0;
    }
    return 1;
}

void InputFault(const std::string& text) {
    if (Faults < FAULTS_SHOWN)
        (void)std::fprintf(stderr, "trelvo-fleet: %s\n", text.c_str());
    ++Faults;
}

int InputFaultsEnd() {
    if (Faults > FAULTS_SHOWN)
        (void)std::fprintf(stderr, "trelvo-fleet: and %d more faults in the input, %d in all\n",
                           Faults - FAULTS_SHOWN, Faults);
    return Faults == 0;
}

int CleanInputText(const std::string& name, std::string* text) {
    if (text->compare(0, 3, "\xEF\xBB\xBF") == 0)
        text->erase(0, 3);
    std::size_t zero = text->find('\0');
    if (zero != std::string::npos) {
        long line =
            1 + std::count(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(zero), '\n');
        (void)std::fprintf(stderr,
                           "trelvo-fleet: %s line %ld: a zero byte, which no password or "
                           "address holds; save the file as plain text\n",
                           name.c_str(), line);
        return 0;
    }
    return 1;
}

int ReadPasswordFile(const char* path) {
    std::string text;
    if (!ReadInputFile(path, PASSWORD_FILE_MAX, &text, "password file") ||
        !CleanInputText(ShownName(path), &text))
        return 0;
    // Only the first line counts.
    Password = WithoutLineEnd(text.substr(0, text.find('\n')));
    // An empty password is one that a device may have, but a file that
    // gives it is more likely the wrong one or one not filled in yet.
    if (Password.empty())
        (void)std::fprintf(stderr,
                           "trelvo-fleet: warning: %s gives an empty password (its first line "
                           "is empty): every device without a password of its own in the list "
                           "gets an empty one\n",
                           std::strcmp(path, "-") == 0 ? "standard input"
                                                       : ("'" + std::string(path) + "'").c_str());
    return 1;
}

namespace {

// The address as trelvo is given it, or 0 with a message naming where the
// text came from.
int CheckedAddress(const std::string& text, const std::string& where, std::string* address) {
    // The address field of trelvo holds at most 31 characters; a longer
    // argument is refused there, whatever it holds.
    if (text.size() >= static_cast<std::size_t>(TARGET_ADDRESS_SIZE) ||
        text.find('\0') != std::string::npos || CheckIpAddress(text.c_str()) == 0) {
        InputFault(where + ": not an address trelvo accepts: '" + text +
                   "'; give four numbers from 0 to 255 with dots between, such as 192.168.1.20");
        return 0;
    }
    *address = ConnectionAddress(text.c_str());
    return 1;
}

// One line of a list file that holds words, with where it is for messages.
struct ListLine {
    std::vector<std::string> words;  // an address and at most one more word
    std::string where;
};

// The lines of a list file (see the top) that hold words, or 0 with a
// message when it cannot be read.
int ReadListLines(const char* path, std::vector<ListLine>* lines) {
    std::string text;
    std::string name = ShownName(path);
    if (!ReadWhole(path, &text) || !CleanInputText(name, &text))
        return 0;
    std::size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = WithoutLineEnd(text.substr(at, end - at));
        at = end + 1;
        ++number;

        ListLine found;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            if (i >= line.size() || line[i] == '#')
                break;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
            found.words.push_back(line.substr(start, i - start));
        }
        if (found.words.empty())
            continue;
        found.where = name + " line " + std::to_string(number);
        lines->push_back(found);
    }
    return 1;
}

// Whether the line holds an address and at most a password; its fault is
// said with the others, in the order of the lines, when not.
int OneDeviceLine(const ListLine& line) {
    if (line.words.size() <= 2)
        return 1;
    InputFault(line.where +
               ": more than an address and a password; a password is one word, and a comment "
               "begins with '#'");
    return 0;
}

// The addresses of --exclude and --exclude-list, with where each was named.
std::vector<std::pair<std::string, std::string>> Excluded;

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order of the declaration.
int AddAddress(const std::string& text, const std::string& password, const std::string& where) {
    Device device;
    if (!CheckedAddress(text, where, &device.address))
        return 0;
    device.password = password;
    device.where = where;
    Devices.push_back(device);
    return 1;
}

int ReadDeviceList(const char* path) {
    std::vector<ListLine> lines;
    if (!ReadListLines(path, &lines))
        return 0;
    // The faults of every line are said, not only the first's.
    for (const ListLine& line : lines) {
        if (OneDeviceLine(line))
            (void)AddAddress(line.words[0], line.words.size() == 2 ? line.words[1] : Password,
                             line.where);
    }
    return 1;
}

int AddExcluded(const std::string& text, const std::string& where) {
    std::string address;
    if (!CheckedAddress(text, where, &address))
        return 0;
    Excluded.emplace_back(address, where);
    return 1;
}

// A password on a line is allowed, and left aside, so that a copy of the
// device list can serve.
int ReadExcludeList(const char* path) {
    std::vector<ListLine> lines;
    if (!ReadListLines(path, &lines))
        return 0;
    for (const ListLine& line : lines) {
        if (OneDeviceLine(line))
            (void)AddExcluded(line.words[0], "--exclude-list " + line.where);
    }
    return 1;
}

int ApplyExclusions() {
    int known = 1;
    for (const auto& excluded : Excluded) {
        auto device = std::find_if(Devices.begin(), Devices.end(), [&](const Device& named) {
            return named.address == excluded.first;
        });
        // A typo must not let the device that was meant be flashed.
        if (device == Devices.end()) {
            InputFault(excluded.second + ": " + excluded.first +
                       " is no device of this run, so it cannot be left out; check the address");
            known = 0;
            continue;
        }
        device->outcome = OUTCOME_SKIPPED;
        device->detail = "excluded";
    }
    return known;
}

int CheckDeviceTable() {
    std::set<std::string> seen;
    for (const Device& device : Devices) {
        if (!seen.insert(device.address).second)
            InputFault(device.where + ": " + device.address +
                       " is named twice; name each device once");
    }
    return InputFaultsEnd();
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
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    std::size_t at = 0;
    std::vector<std::string> fields;
    int addressColumn = -1;
    int outcomeColumn = -1;
    int detailColumn = -1;
    int imageColumn = -1;
    int shaColumn = -1;
    if (ReadCsvRecord(text, &at, &fields) == 1) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            int* column = fields[i] == "address"        ? &addressColumn
                          : fields[i] == "outcome"      ? &outcomeColumn
                          : fields[i] == "detail"       ? &detailColumn
                          : fields[i] == "image"        ? &imageColumn
                          : fields[i] == "image_sha256" ? &shaColumn
                                                        : nullptr;
            if (column != nullptr)
                *column = static_cast<int>(i);
        }
    }
    if (addressColumn < 0 || outcomeColumn < 0) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: '%s' is not a trelvo-fleet CSV: no header line with "
                           "address and outcome; give the file that --csv wrote\n",
                           path);
        return 0;
    }
    if (shaColumn < 0)
        (void)std::fprintf(stderr,
                           "trelvo-fleet: warning: '%s' has no image_sha256 column (an earlier "
                           "trelvo-fleet wrote it), so whether its devices got this image "
                           "cannot be checked\n",
                           path);
    auto field = [&](int column) {
        return column >= 0 && fields.size() > static_cast<std::size_t>(column) ? fields[column]
                                                                               : std::string();
    };
    // A device an earlier --only-failed run skipped was ok before it, so a
    // run on that run's results skips it too, with the same detail.
    std::map<std::string, std::string> done;
    std::set<std::string> failed;
    int record = 1;
    int read = 0;
    while ((read = ReadCsvRecord(text, &at, &fields)) == 1) {
        ++record;
        if (fields.size() == 1 && fields[0].empty())
            continue;
        std::size_t needed = static_cast<std::size_t>(std::max(addressColumn, outcomeColumn));
        if (fields.size() <= needed || OutcomeByName(fields[outcomeColumn]) < 0) {
            (void)std::fprintf(stderr,
                               "trelvo-fleet: '%s' record %d: not a result row; give the file "
                               "that --csv wrote\n",
                               path, record);
            return 0;
        }
        const std::string& outcome = fields[outcomeColumn];
        std::string address = ConnectionAddress(fields[addressColumn].c_str());
        // Tried there and not updated: started after the devices not known
        // to fail, so that a retry does not lead with one.
        if (outcome != "ok" && outcome != "skipped" && outcome != "held" && outcome != "stopped" &&
            outcome != "pending")
            failed.insert(address);
        // A device left out there was not updated there.
        std::string detail =
            detailColumn >= 0 && fields.size() > static_cast<std::size_t>(detailColumn)
                ? CsvFieldValue(fields[detailColumn])
                : "";
        if (outcome != "ok" && (outcome != "skipped" || detail == "excluded"))
            continue;
        std::string sha = field(shaColumn);
        if (!sha.empty() && sha != ImageSha256) {
            (void)std::fprintf(stderr,
                               "trelvo-fleet: '%s' record %d: %s was updated with the image "
                               "'%s' (sha256 %s), not with '%s' (sha256 %s); to update every "
                               "device with this image, run without --only-failed\n",
                               path, record, address.c_str(), field(imageColumn).c_str(),
                               sha.c_str(), ImagePath.c_str(), ImageSha256.c_str());
            return 0;
        }
        if (outcome == "ok") {
            done[address] = "ok in " + std::string(path);
        } else if (detailColumn >= 0 && fields.size() > static_cast<std::size_t>(detailColumn)) {
            // The CSV writes a leading quote before a text that a
            // spreadsheet would take for a formula; the detail is without it.
            done[address] = detail;
        } else {
            done[address] = "skipped in " + std::string(path);
        }
    }
    if (read < 0) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: '%s' record %d: a quote is not closed; give the file "
                           "that --csv wrote\n",
                           path, record + 1);
        return 0;
    }
    for (Device& device : Devices) {
        auto found = done.find(device.address);
        if (found != done.end()) {
            device.outcome = OUTCOME_SKIPPED;
            device.detail = found->second;
        }
        device.failedBefore = failed.count(device.address) > 0 && found == done.end();
    }
    return 1;
}

int ReadImageFacts(const std::string& wanted) {
    int fromInput = ImagePath == "-";
    std::string shown = fromInput ? "standard input" : "'" + ImagePath + "'";
    if (fromInput)
        StandardInputBinary();
    std::FILE* file = fromInput ? stdin : std::fopen(ImagePath.c_str(), "rb");
    if (file == nullptr) {
        (void)std::fprintf(stderr, "trelvo-fleet: cannot open the image %s: %s; check the name\n",
                           shown.c_str(), std::strerror(errno));
        return 0;
    }
    ImageData.clear();
    char buffer[65536];
    std::size_t count = 0;
    while (ImageData.size() < IMAGE_READ_MAX &&
           (count = std::fread(
                buffer, 1, std::min(sizeof buffer, IMAGE_READ_MAX - ImageData.size()), file)) > 0)
        ImageData.append(buffer, count);
    int failed = std::ferror(file) ? errno : 0;
    if (!fromInput)
        (void)std::fclose(file);
    if (failed) {
        (void)std::fprintf(stderr, "trelvo-fleet: cannot read the image %s: %s\n", shown.c_str(),
                           std::strerror(failed));
        return 0;
    }
    ImageBytes = static_cast<long long>(ImageData.size());
    ImageSha256 = Sha256Text(ImageData);
    if (!wanted.empty() && wanted != ImageSha256) {
        (void)std::fprintf(stderr,
                           "trelvo-fleet: the image %s has sha256 %s, not %s as "
                           "--image-sha256 says: it was changed, cut short or copied wrong; "
                           "give the image that was meant\n",
                           shown.c_str(), ImageSha256.c_str(), wanted.c_str());
        return 0;
    }
    return 1;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): inputs, then what is written.
int CheckNoClash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
    std::vector<std::pair<std::string, const NamedFile*>> seen;
    for (const NamedFile& input : inputs) {
        if (!input.path.empty() && input.path != "-")
            seen.emplace_back(FileIdentity(input.path), &input);
    }
    for (const NamedFile& output : outputs) {
        if (output.path.empty())
            continue;
        std::string identity = FileIdentity(output.path);
        auto earlier = std::find_if(seen.begin(), seen.end(),
                                    [&](const auto& named) { return named.first == identity; });
        if (earlier != seen.end()) {
            (void)std::fprintf(stderr,
                               "%s: %s '%s' and %s '%s' are the same file: the results would "
                               "be written over it; give %s another name\n",
                               ProgramName, earlier->second->option.c_str(),
                               earlier->second->path.c_str(), output.option.c_str(),
                               output.path.c_str(), output.option.c_str());
            return 0;
        }
        seen.emplace_back(identity, &output);
    }
    return 1;
}
