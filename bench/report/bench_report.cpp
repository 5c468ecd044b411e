// Building the placed-list report: both passes over a list of rows, and
// drawing one built page.

#include "platform/db/DBClient.h"
#include "platform/report/RMReport.h"
#include "protocol/value.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

namespace {

using qv::protocol::ColumnType;
using qv::protocol::Packet;

// The working copy of a placed list of the given size, with its calculated
// lottery number, linked to a report over the placed-list template.
struct Fixture {
    TClientDataSet dataSet{QStringLiteral("UserInfo")};
    TRMDBDataSet link;
    TRMReport report;

    // UserID runs from rows down to 1, and LoginID is a prefix plus 10000000 + row: row 1 gives
    // 440102201210000001.
    explicit Fixture(int rows)
    {
        auto packet = std::make_shared<Packet>();
        packet->columns = {{"UserID", ColumnType::Integer}, {"LoginID", ColumnType::Text},
                           {"UserName", ColumnType::Text}, {"UserType", ColumnType::Text},
                           {"CurState", ColumnType::Text}};
        for (int row = 1; row <= rows; ++row)
            packet->rows.push_back({rows + 1 - row, "4401022012" + std::to_string(10000000 + row),
                                    "学生" + std::to_string(row), std::string("普通"), std::string("已派位")});
        // Fields are declared before the data is set and opened; UserID is the only integer field.
        for (const char *name : {"UserID", "LoginID", "UserName", "UserType", "CurState"})
            dataSet.AddField(QString::fromLatin1(name),
                             name == std::string("UserID") ? TFieldType::ftInteger : TFieldType::ftString, 20);
        dataSet.AddField(QStringLiteral("ShakNo"), TFieldType::ftString, 20, TFieldKind::fkCalculated);
        // Fills ShakNo for each record from UserID, padded to six digits: 42 becomes 000042.
        dataSet.OnCalcFields = [](TClientDataSet &ds) {
            ds.FieldByName(QStringLiteral("ShakNo"))
                ->SetAsString(QStringLiteral("%1").arg(ds.FieldByName(QStringLiteral("UserID"))->AsInteger(), 6, 10,
                                                       QLatin1Char('0')));
        };
        dataSet.SetData(std::shared_ptr<const Packet>(std::move(packet)));
        dataSet.Open();
        // The report gets its template first, then reads rows through the link, which points at
        // the already open data set.
        report.LoadFromResource();
        report.SetDataset(&link);
        link.setDataSet(&dataSet);
    }
};

void BM_PrepareReport(benchmark::State &state)
{
    Fixture f(int(state.range(0)));
    for (auto _ : state) {
        f.report.PrepareReport();
        benchmark::DoNotOptimize(f.report.PageCount());
    }
    // Page count of the last build; items are rows per build times the number of builds.
    state.counters["pages"] = f.report.PageCount();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PrepareReport)->Arg(10'000)->Unit(benchmark::kMillisecond);

// One A4 page drawn at 150 dpi.
void BM_RenderPage(benchmark::State &state)
{
    // Built once before the loop, so only the drawing of page 1 is timed.
    Fixture f(100);
    f.report.PrepareReport();
    // A4 at 150 dpi: 8.27 in × 150 ≈ 1240 and 11.69 in × 150 ≈ 1754 pixels, and 150 / 0.0254 m ≈
    // 5906 dots per metre.
    QImage image(1240, 1754, QImage::Format_RGB32);
    image.setDotsPerMeterX(5906);
    image.setDotsPerMeterY(5906);
    for (auto _ : state) {
        image.fill(Qt::white);
        // A new painter each iteration, ended by its destructor, so every page is drawn onto a
        // freshly cleared image.
        QPainter painter(&image);
        f.report.RenderPage(painter, 1);
    }
}
BENCHMARK(BM_RenderPage)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Offscreen only when no platform is chosen, so a real display can still be named.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
