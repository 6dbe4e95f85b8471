// trelvo-report's tables: which record tells a device's state, the totals,
// device text in a page and in Markdown, the times of the timeline and the
// cut-off past which the page lists only the devices not ok. Runs are
// written one letter per device, in the order of its rows: 'o' ok,
// 'f' failed, 's' skipped, 'p' pending and never started, 'r' pending and
// started (a run killed while it ran).
#include "report/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/fleet.h"

namespace {

// A site of runs, each "ADDRESSES:LETTERS" with addresses given as last
// digits: "123:ofo" is 10.0.0.1 ok, 10.0.0.2 failed, 10.0.0.3 ok.
void AddSite(Report* report, const std::string& name, const std::vector<std::string>& runs) {
    std::size_t site = report->sites.size();
    report->sites.push_back(Site{name, name + ".csv"});
    for (const std::string& run : runs) {
        RunFacts facts;
        facts.site = site;
        facts.id = name + "-" + std::to_string(report->runs.size());
        report->runs.push_back(facts);
        std::size_t colon = run.find(':');
        for (std::size_t i = 0; i < colon; ++i) {
            char letter = run[colon + 1 + i];
            Record record;
            record.site = site;
            record.run = report->runs.size() - 1;
            record.address = std::string("10.0.0.") + run[i];
            record.outcome = letter == 'o'   ? OUTCOME_OK
                             : letter == 'f' ? OUTCOME_FAILED
                             : letter == 's' ? OUTCOME_SKIPPED
                                             : OUTCOME_PENDING;
            record.fields.resize(static_cast<std::size_t>(ColumnIndex(report, "started")) + 1);
            record.fields[static_cast<std::size_t>(ColumnIndex(report, "started"))] =
                letter == 'p' || letter == 's' ? "" : "2027-01-04T20:15:02.431Z";
            report->records.push_back(record);
        }
    }
}

// The chosen records as "SITE/ADDRESS-DIGIT:LETTER-OF-RUN" words.
std::string Shown(const Report& report, const std::vector<std::size_t>& records) {
    std::string text;
    for (std::size_t index : records) {
        const Record& record = report.records[index];
        text += (text.empty() ? "" : " ") + report.sites[record.site].name + "/" +
                record.address.substr(7) + ":" + report.runs[record.run].id;
    }
    return text;
}

TEST(Report, LatestRecords) {
    struct Case {
        std::vector<std::string> runs;
        const char* latest;  // in the order written
        const char* notOkFirst;
    };
    const Case cases[] = {
        // One run: its rows as they are, the failed one first when asked.
        {{"123:ofo"}, "a/1:a-0 a/2:a-0 a/3:a-0", "a/2:a-0 a/1:a-0 a/3:a-0"},
        // A rerun of the failed device replaces its record alone; a device
        // skipped as already updated is the later run's too.
        {{"123:ofo", "12:so"}, "a/1:a-1 a/2:a-1 a/3:a-0", "a/1:a-1 a/2:a-1 a/3:a-0"},
        // A device the later run never reached keeps its earlier record; one
        // the later run started and did not finish does not.
        {{"123:ooo", "123:frp"}, "a/1:a-1 a/2:a-1 a/3:a-0", "a/1:a-1 a/2:a-1 a/3:a-0"},
        // A device new in the later run comes after the ones seen before.
        {{"12:of", "32:oo"}, "a/1:a-0 a/2:a-1 a/3:a-1", "a/1:a-0 a/2:a-1 a/3:a-1"},
        // Never started in the only run that names it: that row it is.
        {{"1:p"}, "a/1:a-0", "a/1:a-0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latest);
        Report report;
        AddSite(&report, "a", c.runs);
        EXPECT_EQ(Shown(report, LatestRecords(report, 0)), c.latest);
        EXPECT_EQ(Shown(report, LatestRecords(report, 1)), c.notOkFirst);
    }
    // The same address at two sites is two devices, and the sites keep the
    // order given, the not-ok devices first within each.
    Report report;
    AddSite(&report, "b", {"12:of"});
    AddSite(&report, "a", {"21:fo"});
    EXPECT_EQ(Shown(report, LatestRecords(report, 1)), "b/2:b-0 b/1:b-0 a/2:a-1 a/1:a-1");
    EXPECT_EQ(Shown(report, DeviceRecords(report, "10.0.0.2")), "b/2:b-0 a/2:a-1");
    std::vector<std::size_t> latest = LatestRecords(report, 0);
    EXPECT_EQ(TotalsText(Totals(report, latest, -1)), "4 devices: 2 ok, 2 failed");
    EXPECT_EQ(TotalsText(Totals(report, latest, 1)), "2 devices: 1 ok, 1 failed");
    EXPECT_EQ(TotalsText(Totals(report, {latest[0]}, -1)), "1 device: 1 ok");
}

TEST(Report, DeviceText) {
    struct Case {
        const char* text;
        const char* html;
        const char* markdown;
    };
    const Case cases[] = {
        {"Update complete", "Update complete", "Update complete"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;",
         "\\<script\\>alert('x')\\</script\\>"},
        {"a & \"b\"", "a &amp; &quot;b&quot;", "a \\& \"b\""},
        {"| *bold* _x_ `c` [l](u) ~s~ \\", "| *bold* _x_ `c` [l](u) ~s~ \\",
         "\\| \\*bold\\* \\_x\\_ \\`c\\` \\[l\\](u) \\~s\\~ \\\\"},
        // Line ends and other control characters would break a row or a
        // cell; they show as the fleet shows stray bytes.
        {"two\r\nlines\x1b[1m", "two\\x0d\\x0alines\\x1b[1m", "two\\\\x0d\\\\x0alines\\\\x1b\\[1m"},
        // UTF-8 stays; a byte that is no UTF-8 shows as itself.
        {"Gr\xC3\xBC\xC3\x9F\x65 \xFF\xC3", "Gr\xC3\xBC\xC3\x9F\x65 \\xff\\xc3",
         "Gr\xC3\xBC\xC3\x9F\x65 \\\\xff\\\\xc3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HtmlText(c.text), c.html);
        EXPECT_EQ(MarkdownText(c.text), c.markdown);
    }
}

TEST(Report, Times) {
    struct Case {
        const char* text;
        long long ms;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00.000Z", 0},
        {"2026-12-19T08:15:02.431Z", 1797668102431LL},
        {"2000-02-29T23:59:59.999Z", 951868799999LL},
        {"2026-12-19T08:15:02Z", -1},
        {"2026-12-19 08:15:02.431Z", -1},
        {"2026-12-19T08:15:02.431+01", -1},
        {"2026-13-19T08:15:02.431Z", -1},
        {"+026-12-19T08:15:02.431Z", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TimeMs(c.text), c.ms);
    }
}

TEST(Report, LargeReportListsTheDevicesNotOk) {
    // One site with the cut-off's number of devices gets every row; one
    // more, and only the not-ok ones and the totals remain.
    for (std::size_t devices : {REPORT_FULL_ROWS, REPORT_FULL_ROWS + 1}) {
        SCOPED_TRACE(devices);
        Report report;
        report.sites.push_back(Site{"north", "north.csv"});
        report.runs.push_back(RunFacts{});
        for (std::size_t i = 0; i < devices; ++i) {
            Record record;
            record.address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            record.outcome = i == 7 ? OUTCOME_FAILED : OUTCOME_OK;
            report.records.push_back(record);
        }
        std::string page = HtmlReport(report);
        std::size_t rows = 0;
        for (std::size_t at = 0; (at = page.find("<tr class=\"device", at)) != std::string::npos;
             ++at)
            ++rows;
        int large = ReportIsLarge(devices);
        EXPECT_EQ(large, devices > REPORT_FULL_ROWS);
        // The not-ok device is listed once among those not ok, and again in
        // its site's table when every device is listed.
        EXPECT_EQ(rows, large ? 1 : devices + 1);
        EXPECT_EQ(page.find("id=\"large\"") != std::string::npos, large != 0);
        EXPECT_NE(page.find("data-address=\"10.0.0.8\" data-outcome=\"failed\""),
                  std::string::npos);
    }
}

TEST(Report, MergedCsv) {
    // A column that a later fleet writes joins the fleet's own at the end;
    // the site and the run come first, a formula is written as text.
    Report report;
    report.sites.push_back(Site{"=north", "north.csv"});
    RunFacts run;
    run.id = "run,1";
    report.runs.push_back(run);
    Record record;
    record.address = "10.0.0.1";
    record.outcome = OUTCOME_OK;
    record.fields.resize(static_cast<std::size_t>(ColumnIndex(&report, "image_key")) + 1);
    record.fields[0] = "10.0.0.1";
    record.fields[1] = "ok";
    record.fields[4] = "-x";
    record.fields.back() = "5e1a";
    report.records.push_back(record);
    EXPECT_EQ(CsvReport(report, {0}),
              "site,run,address,outcome,percent,seconds,detail,image,image_bytes,image_sha256,"
              "started,ended,wave,image_key\r\n"
              "'=north,\"run,1\",10.0.0.1,ok,,,'-x,,,,,,,5e1a\r\n");
}

}  // namespace
