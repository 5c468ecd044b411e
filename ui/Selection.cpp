/*
 * Draws a batch by repeated uniform picks: SelectBatch takes an index below the current row count,
 * records that row's number and removes the row, so no row is drawn twice.
 */
#include "ui/Selection.h"

#include <chrono>

ClockSeededGenerator::ClockSeededGenerator(Clock clock) : m_clock(std::move(clock)) {}

std::uint64_t ClockSeededGenerator::NanosecondClock()
{
    using namespace std::chrono;
    return std::uint64_t(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

void ClockSeededGenerator::Reseed()
{
    const std::uint64_t t = m_clock();
    // Both halves of the 64-bit clock reading go into the seed.
    std::seed_seq seed{std::uint32_t(t), std::uint32_t(t >> 32)};
    m_engine.seed(seed);
}

int ClockSeededGenerator::NextIndex(int n)
{
    return std::uniform_int_distribution<int>(0, n - 1)(m_engine);
}

QStringList SelectBatch(DrawRows &rows, int batchSize, DrawGenerator &generator)
{
    QStringList drawn;
    // Ends early when the rows run out, so NextIndex never gets zero; a non-positive batchSize
    // draws nothing.
    for (int i = 0; i < batchSize && rows.Count() > 0; ++i) {
        const int r = generator.NextIndex(rows.Count());
        drawn.append(rows.NumberAt(r));
        rows.Remove(r);
    }
    return drawn;
}
