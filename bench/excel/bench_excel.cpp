// Writing 100,000 placed applicants: through the automation object model
// the way the export does it (cell by cell, then the borders, then SaveAs),
// beside libxlsxwriter writing the same cells directly, in its default and
// in its constant-memory mode. Prints the model's time over each.

#include "platform/excel/Excel.h"

#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <QString>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// Data rows only; with the header the sheet fills rows 1 to kApplicants + 1, that is 100,001.
constexpr int kApplicants = 100000;
const char16_t *const kHeader[] = {u"摇号码", u"帐号", u"姓名", u"派位状态"};
const double kWidths[] = {17.25, 19.88, 17.25, 17.25};

// Each vector holds four cells per applicant, row after row, so each writer reads them with one
// running index in the order it fills the sheet.
struct Rows {
    std::vector<QString> entered; // what the export puts: "'" + field, state as is
    std::vector<std::string> utf8; // the same cell texts, as a direct writer holds them
};

const Rows &rows()
{
    // Built once, on the first call; main calls rows() before any timing, so no benchmark pays for
    // it.
    static const Rows data = [] {
        const char16_t *surnames = u"张李王赵陈刘杨黄吴周";
        const char16_t *given = u"伟芳娜敏静丽强磊军洋勇艳杰娟涛明超秀霞平";
        Rows r;
        r.entered.reserve(4 * kApplicants);
        r.utf8.reserve(4 * kApplicants);
        for (int id = kApplicants; id >= 1; --id) { // the list is loaded by descending id
            // Zero-padded to at least five digits: id 42 gives 00042, while 100000 keeps its six.
            const QString shakNo = QStringLiteral("%1").arg(id, 5, 10, QLatin1Char('0'));
            const QString login =
                QStringLiteral("4401021990%1").arg(qint64(id) * 7919 % 100000000, 8, 10, QLatin1Char('0'));
            // Surname by id % 10 and given name by id % 20; a third character, from (id / 20) %
            // 20, only when id is not a multiple of 3. So id 3 gets two characters and id 4 gets
            // three.
            QString name = QChar(surnames[id % 10]);
            name += QChar(given[id % 20]);
            if (id % 3)
                name += QChar(given[(id / 20) % 20]);
            const QString state = QStringLiteral("获得派位");
            // The leading apostrophe goes on the three text-like fields only, as the export enters
            // them; the direct writer gets every field without it.
            for (const QString &field : {shakNo, login, name})
                r.entered.push_back(u'\'' + field);
            r.entered.push_back(state);
            for (const QString &field : {shakNo, login, name, state})
                r.utf8.push_back(field.toStdString());
        }
        return r;
    }();
    return data;
}

std::string outputPath(const char *name)
{
    // Files go to the system temporary directory; main deletes all three after the run.
    return (std::filesystem::temp_directory_path() / name).string();
}

void BM_ObjectModel(benchmark::State &state)
{
    const Rows &data = rows();
    const QString path = QString::fromStdString(outputPath("qv-bench-model.xlsx"));
    // Each iteration starts a fresh application object, so start-up and Quit fall inside the
    // timing.
    for (auto _ : state) {
        Excel::Application app = Excel::CreateOleObject(QStringLiteral("Excel.Application"));
        app.WorkBooks().Add();
        app.Workbooks(1).WorkSheets(1).Name(QStringLiteral("获得派位名单"));
        const Excel::Worksheet sheet = app.Workbooks(1).WorkSheets(QStringLiteral("获得派位名单"));
        for (int c = 1; c <= 4; ++c)
            sheet.Columns(c).ColumnWidth(kWidths[c - 1]);
        for (int c = 1; c <= 4; ++c)
            sheet.Cells(1, c, QString::fromUtf16(kHeader[c - 1]));
        sheet.Rows(1).HorizontalAlignment(3);
        std::size_t i = 0;
        // Data starts at row 2, under the header; i runs through entered in step and ends at 4 ×
        // kApplicants.
        for (int r = 2; r <= kApplicants + 1; ++r) {
            for (int c = 1; c <= 4; ++c)
                sheet.Cells(r, c, data.entered[i++]);
        }
        const Excel::Range last = sheet.Cells(kApplicants + 1, 4);
        const Excel::Range first = sheet.Cells(1, 1);
        app.ActiveSheet().Range(first, last).Borders().LineStyle(1);
        app.ActiveWorkBook().SaveAs(path);
        app.Visible(false);
        app.DisplayAlerts(false);
        app.Quit();
    }
}

// Writes the same sheet through libxlsxwriter, whose rows and columns count from 0: row 0 is the
// header and rows 1 to kApplicants hold the data.
void writeDirect(bool constantMemory)
{
    const Rows &data = rows();
    const std::string path = outputPath(constantMemory ? "qv-bench-direct-cm.xlsx"
                                                       : "qv-bench-direct.xlsx");
    lxw_workbook_options options{};
    // In constant-memory mode libxlsxwriter flushes each row once the next begins, so cells must
    // arrive row by row; the loop below keeps that order.
    options.constant_memory = constantMemory;
    lxw_workbook *workbook = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet *sheet = workbook_add_worksheet(workbook, "获得派位名单");
    // header is centred and bordered, row1 centres the whole first row, and cell borders each data
    // cell.
    lxw_format *header = workbook_add_format(workbook);
    format_set_align(header, LXW_ALIGN_CENTER);
    format_set_border(header, LXW_BORDER_THIN);
    lxw_format *row1 = workbook_add_format(workbook);
    format_set_align(row1, LXW_ALIGN_CENTER);
    lxw_format *cell = workbook_add_format(workbook);
    format_set_border(cell, LXW_BORDER_THIN);
    for (int c = 0; c < 4; ++c)
        worksheet_set_column(sheet, c, c, kWidths[c], nullptr);
    worksheet_set_row(sheet, 0, LXW_DEF_ROW_HEIGHT, row1);
    for (int c = 0; c < 4; ++c)
        worksheet_write_string(sheet, 0, c, QString::fromUtf16(kHeader[c]).toUtf8().constData(),
                               header);
    std::size_t i = 0;
    for (int r = 1; r <= kApplicants; ++r) {
        for (int c = 0; c < 4; ++c)
            worksheet_write_string(sheet, r, c, data.utf8[i++].c_str(), cell);
    }
    // workbook_close writes the file and frees the workbook. A failure is only printed, and the
    // iteration still counts.
    if (workbook_close(workbook) != LXW_NO_ERROR)
        std::fprintf(stderr, "direct write failed\n");
}

void BM_Libxlsxwriter(benchmark::State &state)
{
    rows();
    for (auto _ : state)
        writeDirect(false);
}

void BM_LibxlsxwriterConstantMemory(benchmark::State &state)
{
    rows();
    for (auto _ : state)
        writeDirect(true);
}

// Five iterations each, measured in wall-clock time so that work done outside this thread is
// counted.
BENCHMARK(BM_ObjectModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Libxlsxwriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LibxlsxwriterConstantMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps each benchmark's mean time per iteration for the ratios.
class Recorder : public benchmark::ConsoleReporter {
public:
    // Mean seconds per iteration, keyed by the run's full name, which may carry suffixes after a
    // '/'.
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Only plain iteration runs are kept, not aggregates; runs with zero iterations are
            // skipped rather than divided by.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                seconds[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    rows(); // build the input outside every timing
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    // Needs the name to equal the prefix or go on with '/', so BM_Libxlsxwriter does not match
    // BM_LibxlsxwriterConstantMemory. Returns 0 when that benchmark did not run.
    const auto time = [&](const char *prefix) {
        for (const auto &[name, s] : recorder.seconds) {
            const std::size_t n = std::strlen(prefix);
            if (name.compare(0, n, prefix) == 0 && (name.size() == n || name[n] == '/'))
                return s;
        }
        return 0.0;
    };
    const double model = time("BM_ObjectModel");
    const double direct = time("BM_Libxlsxwriter");
    const double constant = time("BM_LibxlsxwriterConstantMemory");
    if (model > 0 && direct > 0)
        std::printf("object model / libxlsxwriter direct (default mode):         %.2fx\n",
                    model / direct);
    if (model > 0 && constant > 0)
        std::printf("object model / libxlsxwriter direct (constant-memory mode): %.2fx\n",
                    model / constant);
    std::printf("budget: at most 1.5x\n");
    // remove returns false for an absent file, such as one whose benchmark was filtered out.
    for (const char *name : {"qv-bench-model.xlsx", "qv-bench-direct.xlsx", "qv-bench-direct-cm.xlsx"})
        std::filesystem::remove(outputPath(name));
    benchmark::Shutdown();
    return 0;
}
