#pragma once
// The draw's selection: picks a batch of distinct rows at random, each pick
// uniform over the rows still left, and removes them from the rows.

#include <QStringList>
#include <cstdint>
#include <functional>
#include <random>

// Rows to draw from, in their order, each with its lottery number.
class DrawRows {
public:
    virtual ~DrawRows() = default;
    virtual int Count() const = 0;
    virtual QString NumberAt(int position) = 0; // 0-based, among the rows left
    virtual void Remove(int position) = 0;      // the rows behind move up one place
};

// The draw's pseudo-random generator, reseeded from the clock at every tick.
class DrawGenerator {
public:
    virtual ~DrawGenerator() = default;
    virtual void Reseed() = 0;
    virtual int NextIndex(int n) = 0; // 0 <= result < n, every value equally likely
};

// Mersenne Twister seeded from a nanosecond clock; unbiased indexes.
class ClockSeededGenerator : public DrawGenerator {
public:
    using Clock = std::function<std::uint64_t()>;
    explicit ClockSeededGenerator(Clock clock = NanosecondClock);
    void Reseed() override;
    int NextIndex(int n) override;
    static std::uint64_t NanosecondClock();

private:
    Clock m_clock;
    std::mt19937_64 m_engine;
};

// Picks up to batchSize numbers; returns them in the order drawn.
QStringList SelectBatch(DrawRows &rows, int batchSize, DrawGenerator &generator);
