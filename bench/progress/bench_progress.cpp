// What the export's progress window adds to writing 100,000 rows: the bar
// advanced once per row, painted as it goes. Run it on the display the
// program uses (e.g. under Xvfb with QT_QPA_PLATFORM=xcb); compare with
// bench_excel's time for the rows themselves.

#include "data/untGlobal.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QProgressBar>
#include <memory>

namespace {

constexpr int kRows = 100000;

void BM_ProgressWindow(benchmark::State &state)
{
    for (auto _ : state) {
        QProgressBar *bar = ShowProgressWindow(kRows);
        std::unique_ptr<QWidget> window(bar->parentWidget());
        for (int row = 0; row < kRows; ++row)
            bar->setValue(bar->value() + 1);
    }
}
BENCHMARK(BM_ProgressWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
