// Showing a list of 100,000 applicants in a grid: the model reads only the
// rows on screen, so loading and painting a screenful does not grow with
// the list.

#include "bench/client/applicants.h"
#include "data/DMUnit.h"
#include "platform/db/DBGrids.h"

#include <QApplication>
#include <benchmark/benchmark.h>

namespace {

// Load the list and paint the grid once, as a reload does.
void BM_LoadAndPaintGrid(benchmark::State &state)
{
    TDM dm;
    DM = &dm;
    const auto packet = applicantList(int(state.range(0)));
    TDBGridEh grid(dm.UserInfo1, {{"ShakNo", "摇号码", 85}, {"LoginID", "帐号", 160}, {"UserName", "姓名", 85},
                                  {"CurState", "派位状态", 130}});
    grid.resize(460, 700);
    grid.show();
    for (auto _ : state) {
        LoadDataSet(*dm.UserInfo1, packet);
        benchmark::DoNotOptimize(grid.grab());
    }
    DM = nullptr;
}
BENCHMARK(BM_LoadAndPaintGrid)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
