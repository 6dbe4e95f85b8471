// trelvo-report: what trelvo-fleet's runs did, from their records and results
// files, as one page, one merged table or a text for a ticket. This header
// holds the report's tables, the reading of the inputs and the writers, each
// a function of the tables it is given.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One site: the records of one input, named by --site NAME=PATH or by the
// input's own name.
struct Site {
    std::string name;
    std::string path;
};

// One run: a run record's run.json, or a results file standing for the run
// that wrote it. The facts are texts as the report shows them ("" when the
// input does not tell).
struct RunFacts {
    std::size_t site = 0;
    std::string id;  // the record's folder name, or the results file's name
    std::string host;
    std::string user;
    std::string image;
    std::string imageSha256;
    std::string imageKey;             // the key that verified the image's signature
    std::string imageTrustedComment;  // that signature's trusted comment
    std::string started;
    std::string ended;
    std::string options;  // "waves=1,10% jobs=8 ..." of the options given
    std::string exitStatus;
};

// One device in one run: the results' columns as texts, in the order of
// Report::columns (a column the input lacks is "").
struct Record {
    std::size_t site = 0;
    std::size_t run = 0;
    std::string address;  // as the fleet names it: no leading zeros
    int outcome = 0;
    std::vector<std::string> fields;
};

struct Report {
    std::vector<Site> sites;
    std::vector<RunFacts> runs;  // a site's runs in the order they started
    std::vector<Record> records;
    std::vector<std::string> columns;  // the results' columns, the fleet's own first
    std::vector<std::string> files;    // the files read within the folders given
};

// The columns a field of each record has, the fleet's in the order of its CSV;
// further ones an input has (a later fleet's) join at the end.
int ColumnIndex(Report* report, const std::string& column);
// The record's field of that column, or "" when no input has it.
std::string Field(const Report& report, const Record& record, const char* column);

// ok and skipped (a device already updated) are fine; anything else needs a
// look.
int OutcomeIsOk(int outcome);

// The records that tell each device's state: per site, each address's latest
// record, that is the one of the last run that names it, except that a
// pending row of a device never started (a run ended before it got there)
// leaves an earlier record in place. The devices of a site keep the order in
// which they first appear; the sites keep theirs. With notOkFirst, a site's
// devices not ok come before its others.
std::vector<std::size_t> LatestRecords(const Report& report, int notOkFirst);

// Every record of the address (as the fleet names it), site by site in the
// order given, run by run in the order they started.
std::vector<std::size_t> DeviceRecords(const Report& report, const std::string& address);

// How many of the records have each outcome, for one site or (site -1) all.
std::vector<int> Totals(const Report& report, const std::vector<std::size_t>& records, long site);

// The totals as a line: "4 devices: 2 ok, 1 failed, 1 unreachable".
std::string TotalsText(const std::vector<int>& totals);

// Past this many devices the page shows the devices not ok and every site's
// totals, not every device: the merged CSV holds them all.
constexpr std::size_t REPORT_FULL_ROWS = 5000;
int ReportIsLarge(std::size_t devices);

// A time as the results write it (2026-12-19T08:15:02.431Z) in milliseconds
// since 1970, or -1 for any other text.
long long TimeMs(const std::string& text);

// Device text in a page: well-formed UTF-8 as it is, the characters that
// HTML gives a meaning escaped, control characters and stray bytes in the
// visible form \xNN.
std::string HtmlText(const std::string& text);
// The same in a Markdown table's cell: the characters Markdown gives a
// meaning (a '|' among them) escaped with a backslash.
std::string MarkdownText(const std::string& text);

// The writers. Each returns the whole text.
std::string HtmlReport(const Report& report);
std::string CsvReport(const Report& report, const std::vector<std::size_t>& records);
std::string MarkdownReport(const Report& report);
std::string DeviceText(const Report& report, const std::vector<std::size_t>& records);
std::string DeviceMarkdown(const Report& report, const std::vector<std::size_t>& records);

// Reading the inputs (report/read.cpp): a history folder (its run folders in
// the order they started), a run's folder (run.json and results.jsonl), or a
// results file that --json or --csv wrote, told apart by what it holds. name
// "" names the site after the input. 1, or 0 with a message that names the
// file and line.
int ReadSource(Report* report, const std::string& name, const std::string& path);
