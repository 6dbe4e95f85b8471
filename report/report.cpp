// The report's tables and its writers: which record tells each device's
// state, the totals, the escaping of device text, and the page, the merged
// CSV, the text for a ticket and a device's history written from them.
//
// The page is one file that needs nothing else: its style is inline, it has
// no script, and its Content-Security-Policy forbids loading anything, so
// that opening it sends nothing anywhere. The timeline is SVG drawn here,
// one lane per site and wave, each device a bar from its start to its end
// in its outcome's colour, with the address in the bar's title (shown on
// hover). Past REPORT_FULL_ROWS devices the page lists only the devices not
// ok and every site's totals, and each wave's lane is one bar, so that it
// stays quick to open; the merged CSV holds every device.
#include "report/report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "fleet/fleet.h"

namespace {

// The fleet's columns in the order of its CSV, then the record's wave.
const char* const FLEET_COLUMNS[] = {"address", "outcome", "percent",     "seconds",
                                     "detail",  "image",   "image_bytes", "image_sha256",
                                     "started", "ended",   "wave"};

// The colour of each outcome, in the order of the Outcome values.
const char* const OUTCOME_COLOURS[OUTCOME_COUNT] = {
    "#90a4ae",  // pending
    "#2e7d32",  // ok
    "#f9a825",  // unconfirmed
    "#c62828",  // refused
    "#b71c1c",  // failed
    "#ad1457",  // login-failed
    "#6a1b9a",  // unreachable
    "#e65100",  // timed-out
    "#78909c",  // held
    "#6d4c41",  // stopped
    "#81c784",  // skipped
    "#d50000",  // error
};

// Formats one number with a printf format that must take a single double. The buffer holds 47
// characters and the terminator, and snprintf cuts longer output rather than overrunning it.
std::string Number(double value, const char* format) {
    char text[48];
    (void)std::snprintf(text, sizeof text, format, value);
    return text;
}

// Text with control characters and stray bytes in the visible form \xNN and
// each character that escape gives a replacement for replaced.
template <typename Escape>
std::string Visible(const std::string& text, Escape escape) {
    // The text is walked one UTF-8 sequence at a time, so that a multi-byte character is kept
    // whole while a stray byte inside the text is still found.
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        unsigned char byte = static_cast<unsigned char>(text[at]);
        // A length of 0 marks a byte that starts no usable sequence. ASCII bytes skip the lookup
        // and count as 1, so control characters are caught by their value alone.
        std::size_t length = byte >= 0x80 ? Utf8Length(text, at) : 1;
        if (byte < 0x20 || byte == 0x7F || length == 0) {
            // Three characters and the terminator fill this exactly: byte 0x0A gives x0a.
            char hex[4];
            (void)std::snprintf(hex, sizeof hex, "x%02x", byte);
            // The backslash goes through escape like any other character. Markdown therefore gets
            // a doubled backslash, which renders as one, while HTML gets it unchanged.
            shown += escape('\\') + hex;
            // Only the bad byte is passed over, and the bytes after it are examined afresh, so a
            // valid character right behind it survives.
            ++at;
            continue;
        }
        // Only single-byte characters reach escape, which takes one char. Longer sequences are
        // copied as they are, since no byte of theirs can be an HTML or Markdown special
        // character.
        if (length == 1)
            shown += escape(text[at]);
        else
            shown.append(text, at, length);
        at += length;
    }
    return shown;
}

// Both kinds of quote are replaced as well as the tag characters, because DeviceRow puts escaped
// text inside attribute values and not only between tags.
std::string HtmlCharacter(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\'':
            return "&#39;";
        default:
            return std::string(1, c);
    }
}

// Puts a backslash before characters that Markdown would act on. The pipe matters most here, as a
// bare one would end a table cell early; the ampersand and angle brackets are covered so that no
// entity or tag forms.
std::string MarkdownCharacter(char c) {
    std::string shown(1, c);
    return std::string("\\`*_[]<>|~&").find(c) != std::string::npos ? "\\" + shown : shown;
}

// The record's wave as a number, or -1 when its input has none.
long WaveOf(const Report& report, const Record& record) {
    // An empty or missing field gives -1, which Timeline labels "devices" instead of a wave
    // number. Text without a leading number reads as 0, as strtol returns that.
    std::string wave = Field(report, record, "wave");
    return wave.empty() ? -1 : std::strtol(wave.c_str(), nullptr, 10);
}

// The outcome's name serves both as the shown word and as part of a class name, and goes in
// unescaped. It must therefore hold no spaces or HTML characters, and the class must match the one
// that ColourStyle writes.
std::string OutcomeCell(int outcome) {
    return std::string("<td class=\"outcome\"><span class=\"mark o-") + OutcomeName(outcome) +
           "\"></span>" + OutcomeName(outcome) + "</td>";
}

// For plain cells only; cells that need a class are written out by the callers, which then have to
// call HtmlText themselves.
std::string Cell(const std::string& text) {
    return "<td>" + HtmlText(text) + "</td>";
}

// Holds the fixed rules only; the colour classes are appended by ColourStyle. The
// print-color-adjust lines keep the coloured marks and bars on paper, where browsers may otherwise
// drop backgrounds.
const char STYLE[] =
    "body{font:15px/1.45 system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;color:#1c2329;"
    "margin:0 auto;max-width:1200px;padding:24px;-webkit-print-color-adjust:exact;"
    "print-color-adjust:exact}\n"
    "h1{font-size:1.6em;margin:0 0 4px}h2{font-size:1.25em;margin:28px 0 8px;"
    "border-bottom:1px solid #d5dbe0;padding-bottom:4px}h3{font-size:1.05em;margin:18px 0 6px}\n"
    "p.lead{color:#4a5560;margin:0 0 12px}\n"
    "table{border-collapse:collapse;margin:4px 0 12px;font-size:.92em}\n"
    "th,td{text-align:left;padding:3px 10px 3px 0;border-bottom:1px solid #eceff1;"
    "vertical-align:top}\n"
    "th{font-weight:600;color:#4a5560}td.n,th.n{text-align:right}\n"
    "td.t,td.outcome{white-space:nowrap}h3 small{font-weight:400;color:#4a5560}\n"
    "td.mono{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:.9em;"
    "word-break:break-all}\n"
    ".mark{display:inline-block;width:.75em;height:.75em;border-radius:2px;margin-right:6px;"
    "vertical-align:-1px}\n"
    ".tiles{display:flex;flex-wrap:wrap;gap:10px;margin:8px 0 14px}\n"
    ".tile{border:1px solid #d5dbe0;border-radius:6px;padding:8px 14px;min-width:90px}\n"
    ".tile b{display:block;font-size:1.6em;line-height:1.1}\n"
    "tr.not-ok td{background:#fff5f5}\n"
    "svg{display:block;width:100%;height:auto;margin:4px 0 10px}\n"
    "svg text{font:11px system-ui,sans-serif;fill:#4a5560}\n"
    ".note{border-left:4px solid #f9a825;background:#fffbea;padding:6px 12px}\n"
    "@media print{body{padding:0;max-width:none}tr{break-inside:avoid}"
    "h2,h3{break-after:avoid}}\n";

// Each class sets both background and fill because the same class colours two things: the span
// marks in tables and tiles use the background, the SVG bars use the fill.
std::string ColourStyle() {
    std::string style;
    for (int outcome = 0; outcome < OUTCOME_COUNT; ++outcome)
        style += std::string(".o-") + OutcomeName(outcome) +
                 "{background:" + OUTCOME_COLOURS[outcome] + ";fill:" + OUTCOME_COLOURS[outcome] +
                 "}\n";
    return style;
}

// The records of one site among the ones given.
std::vector<std::size_t> SiteRecords(const Report& report, const std::vector<std::size_t>& records,
                                     std::size_t site) {
    // The order of the given records is kept, so a list with the devices not ok first stays that
    // way within the site.
    std::vector<std::size_t> chosen;
    for (std::size_t index : records) {
        if (report.records[index].site == site)
            chosen.push_back(index);
    }
    return chosen;
}

// These are units of the SVG's viewBox, not pixels: the style stretches the drawing to the width
// of the page. The left margin is kept free for the lane labels.
constexpr double TIMELINE_WIDTH = 1000;
constexpr double TIMELINE_LEFT = 80;
// Together with the bar height this decides how a lane shrinks: up to 12 rows fit at the full
// height of 8, and beyond that the rows get thinner.
constexpr double LANE_HEIGHT_MAX = 96;
constexpr double BAR_HEIGHT_MAX = 8;

struct Bar {
    long long start = 0;
    // Timeline sets this to -1 while the end is unknown and replaces it with the timeline's end
    // before any bar is placed.
    long long end = 0;
    int outcome = 0;
    std::string title;
};

// One site's timeline: a lane per wave, the bars packed into as few rows as
// do not overlap, so that the lane shows how many devices ran at once.
std::string Timeline(const Report& report, const std::vector<std::size_t>& records, int large) {
    // The map is ordered by wave number, so the lanes come out in wave order, with records that
    // have no wave (-1) on top.
    std::map<long, std::vector<Bar>> waves;
    long long first = -1;
    long long last = -1;
    std::string firstText;
    for (std::size_t index : records) {
        const Record& record = report.records[index];
        // A missing or malformed start gives a negative time, and the record is left out, as there
        // is no place to draw it.
        long long start = TimeMs(Field(report, record, "started"));
        if (start < 0)
            continue;
        long long end = TimeMs(Field(report, record, "ended"));
        Bar bar;
        bar.start = start;
        // This covers two cases at once: an end that is missing (TimeMs gives -1) and an end
        // earlier than the start. Both count as not ended, so no bar gets a negative width.
        bar.end = end < start ? -1 : end;
        bar.outcome = record.outcome;
        bar.title = record.address + " " + OutcomeName(record.outcome);
        waves[WaveOf(report, record)].push_back(bar);
        // The original text is kept beside the number because the axis label shows the start as
        // written in the record.
        if (first < 0 || start < first) {
            first = start;
            firstText = Field(report, record, "started");
        }
        // The start counts too, since bar.end may be -1; otherwise a run whose devices are all
        // unfinished would have no end to draw up to.
        last = std::max(last, std::max(start, bar.end));
    }
    if (waves.empty())
        return "<p>No device of this run was started.</p>\n";
    // At least 1 ms, so that the divisions below stay valid when all bars start and end at the
    // same instant.
    double span = static_cast<double>(std::max(last - first, 1LL));
    double plot = TIMELINE_WIDTH - TIMELINE_LEFT;
    std::string lanes;
    double y = 0;
    for (auto& wave : waves) {
        std::vector<Bar>& bars = wave.second;
        // A device still running when its results were written runs to the
        // end of the timeline.
        for (Bar& bar : bars) {
            // This can only be done now, after the loop over the records, because last is final
            // only then.
            if (bar.end < 0)
                bar.end = last;
        }
        if (large) {
            // One bar for the whole wave, in the colour of its worst news.
            Bar whole;
            // The start is taken from a real bar, since the default of 0 would win each min below.
            // The end can begin at 0, because the times collected here are never negative.
            whole.start = bars.front().start;
            whole.outcome = OUTCOME_OK;
            int notOk = 0;
            for (const Bar& bar : bars) {
                whole.start = std::min(whole.start, bar.start);
                whole.end = std::max(whole.end, bar.end);
                // A single device not ok turns the whole bar to the failed colour, whatever its
                // own outcome was; the title gives the count.
                if (!OutcomeIsOk(bar.outcome)) {
                    ++notOk;
                    whole.outcome = OUTCOME_FAILED;
                }
            }
            whole.title =
                std::to_string(bars.size()) + " devices, " + std::to_string(notOk) + " not ok";
            // The wave is cut down to one bar, so the packing below gives it one row and needs no
            // case of its own.
            bars.assign(1, whole);
        }
        // Packing in order of start is what lets the first free row suffice: the rows needed then
        // equal the most bars overlapping at any time. Unsorted bars could take more rows than
        // that.
        std::stable_sort(bars.begin(), bars.end(),
                         [](const Bar& a, const Bar& b) { return a.start < b.start; });
        std::vector<long long> rowEnds;
        std::vector<std::size_t> rowOf;
        for (const Bar& bar : bars) {
            std::size_t row = 0;
            // A row is free when its last bar has ended by this start; touching bars share a row.
            // Bars 0-10, 5-15 and 10-20 get rows 0, 1 and 0.
            while (row < rowEnds.size() && rowEnds[row] > bar.start)
                ++row;
            if (row == rowEnds.size())
                rowEnds.push_back(0);
            rowEnds[row] = bar.end;
            // The rows are stored in the order of the sorted bars, and the drawing loop pairs them
            // by index, so bars must not be reordered in between.
            rowOf.push_back(row);
        }
        // Example: 10 rows give a height of 8, 24 rows give 96 / 24 = 4, and 200 rows would give
        // 0.48, which is raised to 1. Past 96 rows the lane therefore grows beyond its usual
        // maximum.
        double height = std::max(
            1.0, std::min(BAR_HEIGHT_MAX, LANE_HEIGHT_MAX / static_cast<double>(rowEnds.size())));
        // A lane is at least 12 high so that the label of a wave with a single row does not run
        // into the next one.
        double laneHeight = std::max(height * static_cast<double>(rowEnds.size()), 12.0);
        std::string label =
            wave.first < 0 ? std::string("devices") : "wave " + std::to_string(wave.first);
        lanes += "<text x=\"0\" y=\"" + Number(y + std::min(laneHeight, 12.0) - 2, "%.1f") + "\">" +
                 HtmlText(label) + "</text>\n";
        for (std::size_t i = 0; i < bars.size(); ++i) {
            const Bar& bar = bars[i];
            // Example: with a span of 60000 ms, a bar that starts 15000 ms in and lasts 30000 ms
            // gets x = 80 + 0.25 * 920 = 310 and a width of 460.
            double x = TIMELINE_LEFT + static_cast<double>(bar.start - first) / span * plot;
            // Very short bars are widened to 1 so that they can still be seen and hovered over;
            // the title gives the true seconds.
            double width = std::max(static_cast<double>(bar.end - bar.start) / span * plot, 1.0);
            double seconds = static_cast<double>(bar.end - bar.start) / 1000;
            lanes += "<rect class=\"o-" + std::string(OutcomeName(bar.outcome)) + "\" x=\"" +
                     Number(x, "%.1f") + "\" y=\"" +
                     Number(y + static_cast<double>(rowOf[i]) * height, "%.1f") + "\" width=\"" +
                     Number(width, "%.1f") + "\" height=\"" +
                     Number(std::max(height - (height > 2 ? 1 : 0), 1.0), "%.1f") + "\"><title>" +
                     HtmlText(bar.title) + ", " + Number(seconds, "%.1f") + " s</title></rect>\n";
        }
        y += laneHeight + 8;
    }
    // By now y lies just below the last lane, so the axis labels go 10 further down and the
    // viewBox ends 6 below them.
    std::string axis = Number(y + 10, "%.1f");
    double seconds = span / 1000;
    return "<svg viewBox=\"0 0 " + Number(TIMELINE_WIDTH, "%.0f") + " " + Number(y + 16, "%.0f") +
           "\" role=\"img\" aria-label=\"timeline\">\n" + lanes + "<text x=\"" +
           Number(TIMELINE_LEFT, "%.0f") + "\" y=\"" + axis + "\">" + HtmlText(firstText) +
           "</text><text x=\"" + Number(TIMELINE_WIDTH, "%.0f") + "\" y=\"" + axis +
           "\" text-anchor=\"end\">+" + Number(seconds, "%.1f") + " s</text>\n</svg>\n";
}

// Expects one count per outcome, indexed by the outcome's value, as Totals returns them. Outcomes
// that no device has get no tile.
std::string TotalsTiles(const std::vector<int>& totals) {
    std::string tiles = "<div class=\"tiles\">\n";
    for (int outcome = 0; outcome < OUTCOME_COUNT; ++outcome) {
        if (totals[outcome] == 0)
            continue;
        tiles += "<div class=\"tile\"><b>" + std::to_string(totals[outcome]) +
                 "</b><span class=\"mark o-" + OutcomeName(outcome) + "\"></span>" +
                 OutcomeName(outcome) + "</div>\n";
    }
    return tiles + "</div>\n";
}

std::string SitesTotals(const Report& report, const std::vector<std::size_t>& latest,
                        const std::vector<int>& all) {
    std::string table =
        "<table class=\"site-totals\">\n<tr><th>site</th><th class=\"n\">devices</th>";
    // The columns are chosen by the totals over all sites, and the rows below use the same test. A
    // site's own zero is thus written as 0 instead of being left out, which would shift its later
    // cells.
    for (int outcome = 0; outcome < OUTCOME_COUNT; ++outcome) {
        if (all[outcome] != 0)
            table += std::string("<th class=\"n\">") + OutcomeName(outcome) + "</th>";
    }
    table += "</tr>\n";
    for (std::size_t site = 0; site < report.sites.size(); ++site) {
        std::vector<int> totals = Totals(report, latest, static_cast<long>(site));
        int devices = 0;
        for (int count : totals)
            devices += count;
        table += "<tr>" + Cell(report.sites[site].name) + "<td class=\"n\">" +
                 std::to_string(devices) + "</td>";
        for (int outcome = 0; outcome < OUTCOME_COUNT; ++outcome) {
            if (all[outcome] != 0)
                table += "<td class=\"n\">" + std::to_string(totals[outcome]) + "</td>";
        }
        table += "</tr>\n";
    }
    return table + "</table>\n";
}

// Serves two tables whose headers stand in HtmlReport, and the cells must follow those headers.
// With the site there are six cells: site, address, outcome, ended, detail, run. Without it there
// are eight: address, outcome, percent, seconds, wave, ended, detail, run.
std::string DeviceRow(const Report& report, const Record& record, int withSite) {
    std::string row = "<tr class=\"device";
    row += OutcomeIsOk(record.outcome) ? "" : " not-ok";
    row += "\" data-address=\"" + HtmlText(record.address) + "\" data-outcome=\"" +
           OutcomeName(record.outcome) + "\">";
    if (withSite)
        row += Cell(report.sites[record.site].name);
    row += "<td class=\"mono\">" + HtmlText(record.address) + "</td>" + OutcomeCell(record.outcome);
    if (!withSite) {
        row += "<td class=\"n\">" + HtmlText(Field(report, record, "percent")) + "</td>";
        row += "<td class=\"n\">" + HtmlText(Field(report, record, "seconds")) + "</td>";
        row += "<td class=\"n\">" + HtmlText(Field(report, record, "wave")) + "</td>";
    }
    row += "<td class=\"t\">" + HtmlText(Field(report, record, "ended")) + "</td>" +
           Cell(Field(report, record, "detail")) + "<td class=\"t\">" +
           HtmlText(report.runs[record.run].id) + "</td>";
    return row + "</tr>\n";
}

}  // namespace

// The first call fills in the fleet's columns, so these keep fixed places whatever column is asked
// for first: "detail" is 4, and the first unknown name becomes 11. Since columns are only
// appended, indexes handed out before stay valid.
int ColumnIndex(Report* report, const std::string& column) {
    if (report->columns.empty())
        report->columns.assign(std::begin(FLEET_COLUMNS), std::end(FLEET_COLUMNS));
    auto found = std::find(report->columns.begin(), report->columns.end(), column);
    if (found != report->columns.end())
        return static_cast<int>(found - report->columns.begin());
    report->columns.push_back(column);
    return static_cast<int>(report->columns.size() - 1);
}

std::string Field(const Report& report, const Record& record, const char* column) {
    // A record may have fewer fields than there are columns, since columns can be added after it
    // was filled. Such a field reads as empty, just like a column that does not exist, and callers
    // cannot tell the two apart.
    for (std::size_t i = 0; i < report.columns.size() && i < record.fields.size(); ++i) {
        if (report.columns[i] == column)
            return record.fields[i];
    }
    return "";
}

// Skipped devices count as ok, while pending, held and unconfirmed ones do not. The page, the
// Markdown text and the sort in LatestRecords all split devices by this test.
int OutcomeIsOk(int outcome) {
    return outcome == OUTCOME_OK || outcome == OUTCOME_SKIPPED;
}

std::vector<std::size_t> LatestRecords(const Report& report, int notOkFirst) {
    // Each device's place: its site, then the order it first appeared in.
    std::unordered_map<std::string, std::size_t> place;
    std::vector<std::size_t> latest;
    for (std::size_t index = 0; index < report.records.size(); ++index) {
        const Record& record = report.records[index];
        // The address alone is not enough, as two sites may use the same one. The site's number
        // contains no space, so two different pairs cannot give the same key.
        std::string key = std::to_string(record.site) + " " + record.address;
        auto found = place.find(key);
        if (found == place.end()) {
            place.emplace(key, latest.size());
            latest.push_back(index);
            continue;
        }
        // A record that is pending and has no start says nothing new about the device. If one run
        // ended ok and a later one never reached the device, the ok stays; a device with nothing
        // but such a record is still listed as pending.
        int untouched =
            record.outcome == OUTCOME_PENDING && Field(report, record, "started").empty();
        // The later record takes over the slot of the earlier one, so the device keeps its place.
        // Later means further on in report.records; times are not compared.
        if (!untouched)
            latest[found->second] = index;
    }
    // The sort must be stable, because the comparison looks only at the site and, when asked, at
    // ok or not. Devices equal in both keep the order in which they first appeared.
    std::stable_sort(latest.begin(), latest.end(), [&](std::size_t a, std::size_t b) {
        const Record& first = report.records[a];
        const Record& second = report.records[b];
        if (first.site != second.site)
            return first.site < second.site;
        return notOkFirst && !OutcomeIsOk(first.outcome) && OutcomeIsOk(second.outcome);
    });
    return latest;
}

std::vector<std::size_t> DeviceRecords(const Report& report, const std::string& address) {
    std::vector<std::size_t> chosen;
    for (std::size_t index = 0; index < report.records.size(); ++index) {
        if (report.records[index].address == address)
            chosen.push_back(index);
    }
    // One address may occur at several sites. Their histories are grouped by site, and the stable
    // sort keeps each site's records in the report's order.
    std::stable_sort(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) {
        return report.records[a].site < report.records[b].site;
    });
    return chosen;
}

// A negative site counts the records of all sites. The outcome is used as an index without a
// check, so records must hold a value from 0 to OUTCOME_COUNT - 1.
std::vector<int> Totals(const Report& report, const std::vector<std::size_t>& records, long site) {
    std::vector<int> totals(OUTCOME_COUNT, 0);
    for (std::size_t index : records) {
        const Record& record = report.records[index];
        if (site < 0 || record.site == static_cast<std::size_t>(site))
            ++totals[record.outcome];
    }
    return totals;
}

std::string TotalsText(const std::vector<int>& totals) {
    int devices = 0;
    for (int count : totals)
        devices += count;
    std::string text = std::to_string(devices) + (devices == 1 ? " device" : " devices");
    // The colon comes before the first outcome and commas before the others: "3 devices: 2 ok, 1
    // failed". With no devices the text is just "0 devices".
    const char* separator = ": ";
    for (int outcome = 0; outcome < OUTCOME_COUNT; ++outcome) {
        if (totals[outcome] == 0)
            continue;
        text += separator + std::to_string(totals[outcome]) + " " + OutcomeName(outcome);
        separator = ", ";
    }
    return text;
}

// Exactly REPORT_FULL_ROWS devices are still listed in full; one more makes the report large.
int ReportIsLarge(std::size_t devices) {
    return devices > REPORT_FULL_ROWS;
}

long long TimeMs(const std::string& text) {
    const char pattern[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    // sizeof counts the terminator, hence the minus one. Only text of exactly 24 characters
    // passes.
    if (text.size() != sizeof pattern - 1)
        return -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A d in the pattern stands for any digit, and the other characters must match exactly. As
        // this is checked first, the stoi calls below see digits only and cannot throw.
        if (pattern[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != pattern[i])
            return -1;
    }
    auto number = [&](std::size_t at, std::size_t length) {
        return std::stoi(text.substr(at, length));
    };
    int year = number(0, 4);
    int month = number(5, 2);
    int day = number(8, 2);
    int hour = number(11, 2);
    int minute = number(14, 2);
    int second = number(17, 2);
    int milli = number(20, 3);
    // Second 60 is let through for leap seconds and comes out as the first second of the next
    // minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return -1;
    // Days since 1970-01-01 in the proleptic Gregorian calendar.
    int y = year - (month <= 2);
    // Years are counted from March, so that a leap day falls at the end, and grouped into eras of
    // 400 years with 146097 days each. For 1970-01-01, y is 1969, era 4, yearOfEra 369 and
    // dayOfYear 306; dayOfEra is then 135080, and 584388 + 135080 - 719468 gives day 0.
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yearOfEra = y - era * 400;
    long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    long long days = era * 146097 + dayOfEra - 719468;
    // Dates before 1970 come out negative, and Timeline treats those like text that is no time.
    return ((days * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL + milli;
}

std::string HtmlText(const std::string& text) {
    return Visible(text, HtmlCharacter);
}

// Control characters become visible codes in Visible, so a line break in a device's text cannot
// split a table row.
std::string MarkdownText(const std::string& text) {
    return Visible(text, MarkdownCharacter);
}

std::string HtmlReport(const Report& report) {
    // Devices not ok come first within each site, and the lists below inherit this order without
    // sorting again.
    std::vector<std::size_t> latest = LatestRecords(report, 1);
    std::vector<int> all = Totals(report, latest, -1);
    int large = ReportIsLarge(latest.size());
    std::vector<std::size_t> notOk;
    for (std::size_t index : latest) {
        if (!OutcomeIsOk(report.records[index].outcome))
            notOk.push_back(index);
    }
    std::string first;
    std::string last;
    // The times are compared as text, which gives the order in time as long as they share one
    // fixed-width form. Runs without a start are skipped for the first time; an empty end never
    // wins the max, so it needs no test.
    for (const RunFacts& run : report.runs) {
        if (!run.started.empty() && (first.empty() || run.started < first))
            first = run.started;
        last = std::max(last, run.ended);
    }
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "style-src 'unsafe-inline'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Rollout report: " +
        std::to_string(latest.size()) + " devices, " + std::to_string(notOk.size()) +
        " not ok</title>\n<style>\n" + STYLE + ColourStyle() + "</style>\n</head>\n<body>\n";
    page += "<header>\n<h1>Rollout report</h1>\n<p class=\"lead\">" + HtmlText(TotalsText(all)) +
            ". " + std::to_string(report.sites.size()) +
            (report.sites.size() == 1 ? " site, " : " sites, ") +
            std::to_string(report.runs.size()) + (report.runs.size() == 1 ? " run" : " runs");
    if (!first.empty())
        page += ", from " + HtmlText(first) + " to " + HtmlText(last.empty() ? "?" : last);
    page += ".</p>\n</header>\n";

    page += "<section id=\"totals\">\n<h2>Totals</h2>\n" + TotalsTiles(all) +
            SitesTotals(report, latest, all) + "</section>\n";

    page += "<section id=\"timeline\">\n<h2>Timeline</h2>\n";
    // One timeline per run of a site, on that run's own clock (the runs of
    // a day may lie hours apart), with every device the run started, also
    // those that a later run updated again.
    std::vector<std::vector<std::size_t>> byRun(report.runs.size());
    for (std::size_t index = 0; index < report.records.size(); ++index)
        byRun[report.records[index].run].push_back(index);
    for (std::size_t run = 0; run < report.runs.size(); ++run) {
        const std::vector<std::size_t>& records = byRun[run];
        // A run without records gets no heading here, but it still has its row in the table of
        // runs.
        if (records.empty())
            continue;
        page += "<h3>" + HtmlText(report.sites[report.runs[run].site].name) + " <small>run " +
                HtmlText(report.runs[run].id) + "</small></h3>\n" +
                Timeline(report, records, large);
    }
    page += "</section>\n";

    if (large)
        page += "<p class=\"note\" id=\"large\">" + std::to_string(latest.size()) +
                " devices are more than this page lists: it shows the devices not ok (up to " +
                std::to_string(REPORT_FULL_ROWS) +
                ") and every site's totals. The merged CSV (trelvo-report --format csv) holds "
                "every device.</p>\n";
    page +=
        "<section id=\"not-ok\">\n<h2>Devices not ok (" + std::to_string(notOk.size()) + ")</h2>\n";
    if (notOk.empty()) {
        page += "<p>Every device is ok.</p>\n";
    } else {
        page +=
            "<table>\n<tr><th>site</th><th>address</th><th>outcome</th><th>ended</th>"
            "<th>detail</th><th>run</th></tr>\n";
        std::size_t shown = 0;
        for (std::size_t index : notOk) {
            // The limit applies only to a large report. Otherwise the devices not ok cannot exceed
            // it, as they are part of a list that is within it.
            if (large && ++shown > REPORT_FULL_ROWS)
                break;
            page += DeviceRow(report, report.records[index], 1);
        }
        page += "</table>\n";
    }
    page += "</section>\n";

    if (!large) {
        page += "<section id=\"sites\">\n<h2>Devices by site</h2>\n";
        for (std::size_t site = 0; site < report.sites.size(); ++site) {
            std::vector<std::size_t> records = SiteRecords(report, latest, site);
            page += "<h3>" + HtmlText(report.sites[site].name) + "</h3>\n<p>" +
                    HtmlText(TotalsText(Totals(report, records, -1))) + "</p>\n";
            // A site without devices keeps its heading and the line "0 devices", and only its
            // table is left out.
            if (records.empty())
                continue;
            page +=
                "<table class=\"devices\">\n<tr><th>address</th><th>outcome</th>"
                "<th class=\"n\">%</th><th class=\"n\">seconds</th><th class=\"n\">wave</th>"
                "<th>ended</th><th>detail</th><th>run</th></tr>\n";
            for (std::size_t index : records)
                page += DeviceRow(report, report.records[index], 0);
            page += "</table>\n";
        }
        page += "</section>\n";
    }

    page +=
        "<section id=\"runs\">\n<h2>Runs</h2>\n<table>\n<tr><th>site</th><th>run</th>"
        "<th>image</th><th>sha256</th><th>signed by "
        "key</th><th>trusted comment</th><th>started</th><th>ended</th><th>options</th>"
        "<th>host</th><th>user</th><th>exit status</th></tr>\n";
    // The facts of a run are text from outside like the device fields, so each cell goes through
    // HtmlText, directly or by way of Cell.
    for (const RunFacts& run : report.runs) {
        page += "<tr>" + Cell(report.sites[run.site].name) + Cell(run.id) + Cell(run.image) +
                "<td class=\"mono\">" + HtmlText(run.imageSha256) + "</td>" +
                "<td class=\"mono\">" + HtmlText(run.imageKey) + "</td>" +
                Cell(run.imageTrustedComment) + Cell(run.started) + Cell(run.ended) +
                Cell(run.options) + Cell(run.host) + Cell(run.user) + Cell(run.exitStatus) +
                "</tr>\n";
    }
    page += "</table>\n</section>\n<footer><p class=\"lead\">Written by trelvo-report " +
            std::string(TRELVO_FLEET_VERSION) + ".</p></footer>\n</body>\n</html>\n";
    return page;
}

std::string CsvReport(const Report& report, const std::vector<std::size_t>& records) {
    // The caller chooses the records and their order. Site and run come first because the other
    // columns do not tell which input a row came from.
    std::string text = "site,run";
    for (const std::string& column : report.columns)
        text += "," + CsvField(column);
    text += "\r\n";
    for (std::size_t index : records) {
        const Record& record = report.records[index];
        text +=
            CsvField(report.sites[record.site].name) + "," + CsvField(report.runs[record.run].id);
        // The loop runs over the columns and not over the record's fields, so a short record is
        // filled up with empty cells and each row has as many as the header.
        for (std::size_t i = 0; i < report.columns.size(); ++i)
            text += "," + CsvField(i < record.fields.size() ? record.fields[i] : "");
        text += "\r\n";
    }
    return text;
}

std::string MarkdownReport(const Report& report) {
    std::vector<std::size_t> latest = LatestRecords(report, 1);
    std::vector<int> all = Totals(report, latest, -1);
    std::string text = "## Rollout report\n\n" + MarkdownText(TotalsText(all)) + ".\n\n";
    text += "| site | devices |";
    // The rule under the header is built in the same loop as the header, as a Markdown table needs
    // the same number of cells in both. The colon after the dashes aligns the counts to the right.
    std::string rule = "| --- | ---: |";
    for (int outcome = 0; outcome < OUTCOME_COUNT; ++outcome) {
        if (all[outcome] != 0) {
            text += std::string(" ") + OutcomeName(outcome) + " |";
            rule += " ---: |";
        }
    }
    text += "\n" + rule + "\n";
    for (std::size_t site = 0; site < report.sites.size(); ++site) {
        std::vector<int> totals = Totals(report, latest, static_cast<long>(site));
        int devices = 0;
        for (int count : totals)
            devices += count;
        text +=
            "| " + MarkdownText(report.sites[site].name) + " | " + std::to_string(devices) + " |";
        for (int outcome = 0; outcome < OUTCOME_COUNT; ++outcome) {
            // Same test as for the header, so that a site's zero counts keep their cells.
            if (all[outcome] != 0)
                text += " " + std::to_string(totals[outcome]) + " |";
        }
        text += "\n";
    }
    std::vector<std::size_t> notOk;
    for (std::size_t index : latest) {
        if (!OutcomeIsOk(report.records[index].outcome))
            notOk.push_back(index);
    }
    text += "\n### Devices not ok (" + std::to_string(notOk.size()) + ")\n\n";
    if (notOk.empty())
        return text + "Every device is ok.\n";
    text += "| site | address | outcome | detail | run |\n| --- | --- | --- | --- | --- |\n";
    std::size_t shown = 0;
    for (std::size_t index : notOk) {
        // Unlike on the page, the limit holds here for any report. The check comes before the row
        // is written, so exactly REPORT_FULL_ROWS rows appear; with three devices more than that,
        // the line below says "3 more".
        if (++shown > REPORT_FULL_ROWS) {
            // The leading line break makes an empty line, which ends the table; without it the
            // sentence would become another row.
            text += "\n" + std::to_string(notOk.size() - REPORT_FULL_ROWS) +
                    " more; the merged CSV (trelvo-report --format csv) holds them.\n";
            break;
        }
        const Record& record = report.records[index];
        text += "| " + MarkdownText(report.sites[record.site].name) + " | " +
                MarkdownText(record.address) + " | " + OutcomeName(record.outcome) + " | " +
                MarkdownText(Field(report, record, "detail")) + " | " +
                MarkdownText(report.runs[record.run].id) + " |\n";
    }
    return text;
}

namespace {

// A device's history as rows of cells: site, run, started, ended, image
// sha256, outcome, detail.
std::vector<std::vector<std::string>> HistoryRows(const Report& report,
                                                  const std::vector<std::size_t>& records) {
    std::vector<std::vector<std::string>> rows;
    // The header is an ordinary first row, so rows is never empty and both writers can rely on
    // rows[0]. A change in the number of columns must also be made in the rule line of
    // DeviceMarkdown.
    rows.push_back({"site", "run", "started", "ended", "image sha256", "outcome", "detail"});
    for (std::size_t index : records) {
        const Record& record = report.records[index];
        rows.push_back({report.sites[record.site].name, report.runs[record.run].id,
                        Field(report, record, "started"), Field(report, record, "ended"),
                        Field(report, record, "image_sha256"), OutcomeName(record.outcome),
                        Field(report, record, "detail")});
    }
    return rows;
}

}  // namespace

std::string DeviceText(const Report& report, const std::vector<std::size_t>& records) {
    std::vector<std::vector<std::string>> rows = HistoryRows(report, records);
    std::vector<std::size_t> widths(rows[0].size(), 0);
    // The first of two passes: all cells, the header's included, must be measured before a line
    // can be padded.
    for (auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            // The converted text replaces the cell before it is measured, so the width belongs to
            // what is really printed.
            row[i] = ClosingForm(row[i]);
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Cells are padded to the column's width plus two spaces: "ok" in a column of width 7
            // gets 5 + 2 = 7. The last cell gets none, so lines do not end in padding.
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        text += line + "\n";
    }
    return text;
}

std::string DeviceMarkdown(const Report& report, const std::vector<std::size_t>& records) {
    std::vector<std::vector<std::string>> rows = HistoryRows(report, records);
    std::string text;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        text += "|";
        for (const std::string& cell : rows[r])
            text += " " + MarkdownText(cell) + " |";
        text += "\n";
        // Markdown wants the rule directly after the header row. Its seven cells match the columns
        // of HistoryRows, and with no records the table is just these two lines.
        if (r == 0)
            text += "| --- | --- | --- | --- | --- | --- | --- |\n";
    }
    return text;
}
