// A draw tick copies the waiting list into the working dataset and deletes a
// batch from the copy. Neither may grow with the list: the copy shares the
// rows and the deletions are recorded, not applied. Compare the 1,000 and
// 1,000,000 rows figures: within 2x of each other, well under a millisecond.

#include "bench/client/applicants.h"
#include "data/DMUnit.h"
#include "ui/MAIN.h"

#include <benchmark/benchmark.h>

namespace {

struct Module {
    TDM dm;
    explicit Module(int rows)
    {
        DM = &dm;
        LoadDataSet(*dm.UserInfo1, applicantList(rows));
    }
    ~Module() { DM = nullptr; }
};

// Copy the list, delete 10 rows from the copy.
void BM_CopyAndDelete10(benchmark::State &state)
{
    Module module(int(state.range(0)));
    for (auto _ : state) {
        LoadDataSet(*DM->UserInfo, *DM->UserInfo1);
        for (int i = 0; i < 10; ++i) {
            DM->UserInfo->SetRecNo(1 + (i * 7919) % DM->UserInfo->RecordCount());
            DM->UserInfo->Delete();
        }
        DM->UserInfo->Close();
    }
}
BENCHMARK(BM_CopyAndDelete10)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// One tick as the main window makes it: copy, reseed, draw 10, close.
void BM_Tick(benchmark::State &state)
{
    Module module(int(state.range(0)));
    ClockSeededGenerator generator;
    WorkingCopyRows rows;
    for (auto _ : state) {
        LoadDataSet(*DM->UserInfo, *DM->UserInfo1);
        generator.Reseed();
        benchmark::DoNotOptimize(SelectBatch(rows, 10, generator).join(QLatin1Char('\n')));
        DM->UserInfo->Close();
    }
}
BENCHMARK(BM_Tick)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
