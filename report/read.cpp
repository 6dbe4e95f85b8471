// Reading what trelvo-fleet wrote: its run records and its results files,
// with the fleet's own readers (fleet/json.cpp, ReadCsvRecord).
//
// A history folder holds one folder per run, named by the run's start so
// that the names sort as the runs started; each holds run.json (the run)
// and results.jsonl (its rows, as --json writes them, with "wave"). A
// results file is told by what it holds: JSON Lines when its first
// character past blanks is '{', else CSV with a header line that names at
// least "address" and "outcome".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/address.h"
#include "fleet/fleet.h"
#include "platform/process.h"
#include "report/report.h"

namespace {

// The most one input file may hold: a results file of a site of a million
// devices.
constexpr std::size_t REPORT_INPUT_MAX = std::size_t{1} << 30;

std::string BaseName(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file's name as a site's: without the extension a results file has.
std::string SiteName(const std::string& path) {
    std::string name = BaseName(path);
    for (const char* extension : {".csv", ".jsonl", ".json"}) {
        std::size_t length = std::strlen(extension);
        if (name.size() > length && name.compare(name.size() - length, length, extension) == 0)
            return name.substr(0, name.size() - length);
    }
    return name;
}

long LineAt(const std::string& text, std::size_t at) {
    long line = 1;
    for (std::size_t i = 0; i < at && i < text.size(); ++i)
        line += text[i] == '\n';
    return line;
}

int Refuse(const std::string& path, long line, const std::string& why) {
    (void)std::fprintf(stderr, "trelvo-report: '%s' line %ld: %s\n", path.c_str(), line,
                       why.c_str());
    return 0;
}

// A JSON value as a report's field: a string's text, a number as written,
// true and false as words, null and anything nested as "".
std::string FieldText(const JsonValue& value) {
    return value.type == JSON_NULL || value.type == JSON_ARRAY || value.type == JSON_OBJECT
               ? std::string()
               : value.text;
}

// Adds the record of one result row: the address and outcome must be there
// and be what the fleet writes; 0 when not.
int AddRecord(Report* report, std::size_t run, const std::vector<std::string>& columns,
              const std::vector<std::string>& values) {
    Record record;
    record.site = report->runs[run].site;
    record.run = run;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        std::size_t column = static_cast<std::size_t>(ColumnIndex(report, columns[i]));
        if (record.fields.size() <= column)
            record.fields.resize(column + 1);
        record.fields[column] = values[i];
    }
    std::string address = Field(*report, record, "address");
    record.outcome = OutcomeByName(Field(*report, record, "outcome"));
    if (address.empty() || record.outcome < 0)
        return 0;
    record.address =
        CheckIpAddress(address.c_str()) != 0 ? ConnectionAddress(address.c_str()) : address;
    report->records.push_back(record);
    return 1;
}

int ReadJsonLines(Report* report, std::size_t run, const std::string& path,
                  const std::string& text) {
    std::vector<JsonValue> rows;
    long line = 0;
    if (!ReadResultRows(text, &rows, &line))
        return Refuse(path, line,
                      "not a result row of trelvo-fleet (a JSON object with an address and an "
                      "outcome); give a file that trelvo-fleet wrote");
    std::vector<std::string> columns;
    std::vector<std::string> values;
    for (const JsonValue& row : rows) {
        columns.clear();
        values.clear();
        for (const auto& member : row.members) {
            columns.push_back(member.first);
            values.push_back(FieldText(member.second));
        }
        (void)AddRecord(report, run, columns, values);
    }
    return 1;
}

int ReadCsv(Report* report, std::size_t run, const std::string& path, const std::string& text) {
    std::size_t at = 0;
    std::vector<std::string> header;
    std::vector<std::string> fields;
    int read = ReadCsvRecord(text, &at, &header);
    int named = 0;
    for (const std::string& column : header)
        named += column == "address" || column == "outcome";
    if (read != 1 || named < 2)
        return Refuse(path, 1,
                      "neither JSON Lines nor a CSV with a header line naming address and "
                      "outcome; give a file that trelvo-fleet wrote with --json or --csv");
    for (;;) {
        std::size_t start = at;
        read = ReadCsvRecord(text, &at, &fields);
        if (read == 0)
            return 1;
        if (read < 0)
            return Refuse(path, LineAt(text, start),
                          "a quote is not closed; give a file that trelvo-fleet wrote");
        if (fields.size() == 1 && fields[0].empty())
            continue;
        if (fields.size() != header.size())
            return Refuse(path, LineAt(text, start),
                          std::to_string(fields.size()) + " fields where the header line names " +
                              std::to_string(header.size()) +
                              "; give a file that trelvo-fleet wrote");
        for (std::string& field : fields)
            field = CsvFieldValue(field);
        if (!AddRecord(report, run, header, fields))
            return Refuse(path, LineAt(text, start),
                          "not a result row of trelvo-fleet (no address, or an outcome that is "
                          "none of its words); give a file that trelvo-fleet wrote");
    }
}

// A results file, standing for the run that wrote it.
int ReadResults(Report* report, std::size_t run, const std::string& path) {
    std::string text;
    if (!ReadInputFile(path.c_str(), REPORT_INPUT_MAX, &text))
        return 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '{')
        return ReadJsonLines(report, run, path, text);
    return ReadCsv(report, run, path, text);
}

std::string MemberText(const JsonValue& object, const char* key) {
    const JsonValue* value = JsonMember(object, key);
    return value == nullptr ? std::string() : FieldText(*value);
}

// A run's folder: run.json, then its rows.
int ReadRunFolder(Report* report, std::size_t site, const std::string& folder) {
    std::string path = PathIn(folder, "run.json");
    std::string text;
    report->files.push_back(path);
    if (!ReadInputFile(path.c_str(), REPORT_INPUT_MAX, &text))
        return 0;
    JsonValue facts;
    std::size_t at = 0;
    if (!JsonRead(text, &at, &facts) || text.find_first_not_of(" \t\r\n", at) != std::string::npos)
        return Refuse(path, LineAt(text, at), "not JSON; give a run record of trelvo-fleet");
    if (facts.type != JSON_OBJECT)
        return Refuse(path, 1, "not a run record of trelvo-fleet; give the folder it wrote");
    RunFacts run;
    run.site = site;
    run.id = MemberText(facts, "id");
    if (run.id.empty())
        run.id = BaseName(folder);
    run.host = MemberText(facts, "host");
    run.user = MemberText(facts, "user");
    run.image = MemberText(facts, "image");
    run.imageSha256 = MemberText(facts, "image_sha256");
    run.imageKey = MemberText(facts, "image_key");
    run.imageTrustedComment = MemberText(facts, "image_trusted_comment");
    run.started = MemberText(facts, "started");
    run.ended = MemberText(facts, "ended");
    run.exitStatus = MemberText(facts, "exit_status");
    // The options as given: the ones left out (null, false) say nothing.
    const JsonValue* options = JsonMember(facts, "options");
    if (options != nullptr) {
        for (const auto& option : options->members) {
            std::string value = FieldText(option.second);
            if (value.empty() || value == "false")
                continue;
            run.options += (run.options.empty() ? "" : " ") + option.first +
                           (value == "true" ? "" : "=" + value);
        }
    }
    report->runs.push_back(run);
    // A run killed before its first rows were written has none.
    std::string rows = PathIn(folder, "results.jsonl");
    std::FILE* file = std::fopen(rows.c_str(), "rb");
    if (file == nullptr && errno == ENOENT)
        return 1;
    if (file != nullptr)
        (void)std::fclose(file);
    report->files.push_back(rows);
    return ReadResults(report, report->runs.size() - 1, rows);
}

int HasRunRecord(const std::string& folder) {
    std::FILE* file = std::fopen(PathIn(folder, "run.json").c_str(), "rb");
    if (file != nullptr)
        (void)std::fclose(file);
    return file != nullptr;
}

}  // namespace

int ReadSource(Report* report, const std::string& name, const std::string& path) {
    std::size_t site = report->sites.size();
    report->sites.push_back(Site{name.empty() ? SiteName(path) : name, path});
    if (!IsFolder(path)) {
        RunFacts run;
        run.site = site;
        run.id = BaseName(path);
        report->runs.push_back(run);
        std::size_t index = report->runs.size() - 1;
        std::size_t first = report->records.size();
        if (!ReadResults(report, index, path))
            return 0;
        // What a results file says of its run it says in every row.
        RunFacts& facts = report->runs[index];
        for (std::size_t i = first; i < report->records.size(); ++i) {
            const Record& record = report->records[i];
            facts.image = Field(*report, record, "image");
            facts.imageSha256 = Field(*report, record, "image_sha256");
            facts.imageKey = Field(*report, record, "image_key");
            facts.imageTrustedComment = Field(*report, record, "image_trusted_comment");
            std::string started = Field(*report, record, "started");
            std::string ended = Field(*report, record, "ended");
            if (!started.empty() && (facts.started.empty() || started < facts.started))
                facts.started = started;
            if (ended > facts.ended)
                facts.ended = ended;
        }
        return 1;
    }
    if (HasRunRecord(path))
        return ReadRunFolder(report, site, path);
    std::vector<std::string> names;
    if (!FolderList(path, &names)) {
        (void)std::fprintf(stderr, "trelvo-report: cannot read the folder '%s': %s\n", path.c_str(),
                           std::strerror(errno));
        return 0;
    }
    std::size_t runs = report->runs.size();
    for (const std::string& entry : names) {
        std::string folder = PathIn(path, entry);
        if (IsFolder(folder) && HasRunRecord(folder) && !ReadRunFolder(report, site, folder))
            return 0;
    }
    if (report->runs.size() == runs) {
        (void)std::fprintf(stderr,
                           "trelvo-report: '%s' holds no run record (a folder with run.json); "
                           "give a history folder, a run's folder or a results file\n",
                           path.c_str());
        return 0;
    }
    // The default folder's name says nothing of the site; its runs' host does.
    if (name.empty() && report->sites[site].name == "runs" && !report->runs.back().host.empty())
        report->sites[site].name = report->runs.back().host;
    return 1;
}
