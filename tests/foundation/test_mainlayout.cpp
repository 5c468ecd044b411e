// The main window's arithmetic, the speed table, the display's lines and the
// draw's selection, each alone.

#include "ui/MAIN.h"
#include "ui/Selection.h"

#include <QtTest>
#include <deque>
#include <map>

namespace {

// Rows held in a plain list, so a test can check afterwards which numbers SelectBatch removed.
class VectorRows : public DrawRows {
public:
    explicit VectorRows(QStringList rows) : m_rows(std::move(rows)) {}
    int Count() const override { return int(m_rows.size()); }
    QString NumberAt(int position) override { return m_rows.at(position); }
    void Remove(int position) override { m_rows.removeAt(position); }
    QStringList m_rows;
};

// Hands out scripted indexes in order and records each n it was asked for; the script must hold an
// index for every draw.
class ScriptedGenerator : public DrawGenerator {
public:
    explicit ScriptedGenerator(std::deque<int> indexes) : m_indexes(std::move(indexes)) {}
    void Reseed() override {}
    int NextIndex(int n) override
    {
        const int r = m_indexes.front();
        m_indexes.pop_front();
        ns.push_back(n);
        return r;
    }
    std::deque<int> m_indexes;
    std::vector<int> ns;
};

} // namespace

class TestMainLayout : public QObject {
    Q_OBJECT
private slots:
    void columnWidths_data()
    {
        QTest::addColumn<int>("client");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("middle");
        // The rows fit side = (client − 360) / 2, truncated toward zero and not below 0, with the
        // middle taking client − 2 × side: 1007 gives 647 / 2 = 323 and a middle of 361; 300 gives
        // side 0 and middle 300.
        QTest::newRow("designed 1007") << 1007 << 323 << 361;
        QTest::newRow("even 1000") << 1000 << 320 << 360;
        QTest::newRow("exactly 360") << 360 << 0 << 360;
        QTest::newRow("359 truncates to 0") << 359 << 0 << 359;
        QTest::newRow("1920") << 1920 << 780 << 360;
        QTest::newRow("narrower than the middle") << 300 << 0 << 300;
    }
    void columnWidths()
    {
        QFETCH(int, client);
        QFETCH(int, side);
        QFETCH(int, middle);
        const auto columns = MainLayout::ColumnWidths(client);
        QCOMPARE(columns.side, side);
        QCOMPARE(columns.middle, middle);
    }

    void centring_data()
    {
        QTest::addColumn<QSize>("panel");
        QTest::addColumn<QSize>("label");
        QTest::addColumn<QPoint>("at");
        // Each offset is (panel − label) / 2 truncated toward zero: (385 − 96) / 2 = 144, and a
        // label 203 wide in a panel 100 wide gives −103 / 2 = −51, not −52.
        QTest::newRow("designed") << QSize(385, 388) << QSize(96, 32) << QPoint(144, 178);
        QTest::newRow("wider than panel") << QSize(100, 100) << QSize(203, 20) << QPoint(-51, 40);
        QTest::newRow("taller than panel") << QSize(100, 10) << QSize(20, 113) << QPoint(40, -51);
    }
    void centring()
    {
        QFETCH(QSize, panel);
        QFETCH(QSize, label);
        QFETCH(QPoint, at);
        QCOMPARE(MainLayout::CentredLabel(panel, label), at);
    }

    void buttonPlaces_data()
    {
        QTest::addColumn<int>("bar");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<int>("third");
        // The lefts step by 97 and the first is (bar − 274) / 2 truncated toward zero: 385 gives
        // 55, 200 gives −37, and 273 gives −1 / 2 = 0.
        QTest::newRow("385") << 385 << 55 << 152 << 249;
        QTest::newRow("361") << 361 << 43 << 140 << 237;
        QTest::newRow("narrow") << 200 << -37 << 60 << 157;
        QTest::newRow("odd negative truncates") << 273 << 0 << 97 << 194;
    }
    void buttonPlaces()
    {
        QFETCH(int, bar);
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(int, third);
        const auto lefts = MainLayout::ButtonLefts(bar, 80, 80);
        QCOMPARE(lefts[0], first);
        QCOMPARE(lefts[1], second);
        QCOMPARE(lefts[2], third);
    }

    void speedTable_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("interval");
        // Only the three exact words map to their own interval; anything else, even the low word
        // with a trailing blank, gets 10.
        QTest::newRow("low") << "低速" << 100;
        QTest::newRow("middle") << "中速" << 10;
        QTest::newRow("high") << "高速" << 1;
        QTest::newRow("empty") << "" << 10;
        QTest::newRow("low with blank") << "低速 " << 10;
        QTest::newRow("other") << "fast" << 10;
    }
    void speedTable()
    {
        QFETCH(QString, word);
        QFETCH(int, interval);
        QCOMPARE(DrawInterval(word), interval);
    }

    void displayLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("three") << "00008\n00006\n00007" << QStringList{"00008", "00006", "00007"};
        QTest::newRow("empty") << "" << QStringList{};
        // Pieces are split at line breaks, trimmed of blanks, tabs and carriage returns, and
        // dropped when empty; text without a break is one line.
        QTest::newRow("blanks and empty pieces") << "\n 00012 \r\n\n7\t" << QStringList{"00012", "7"};
        QTest::newRow("initial text") << "摇号码" << QStringList{"摇号码"};
    }
    void displayLines()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QCOMPARE(DisplayLines(text), lines);
    }

    void selectionWorkedExample()
    {
        VectorRows rows({"00009", "00008", "00007", "00006", "00005"});
        ScriptedGenerator generator({1, 2, 1});
        // Traced: NextIndex(5) gives 1, taking 00008 from five rows; NextIndex(4) gives 2, taking
        // 00006 from 00009, 00007, 00006, 00005; NextIndex(3) gives 1, taking 00007 from 00009,
        // 00007, 00005.
        QCOMPARE(SelectBatch(rows, 3, generator), QStringList({"00008", "00006", "00007"}));
        // Each n is the count of rows still left, so a picked row is removed before the next draw.
        QCOMPARE(generator.ns, std::vector<int>({5, 4, 3}));
        QCOMPARE(rows.m_rows, QStringList({"00009", "00005"}));
    }

    void selectionBounds_data()
    {
        QTest::addColumn<int>("batch");
        QTest::addColumn<int>("available");
        QTest::addColumn<int>("drawn");
        // A batch of zero or below draws nothing, and a batch larger than the list draws the whole
        // list.
        QTest::newRow("zero draws nothing") << 0 << 5 << 0;
        QTest::newRow("negative draws nothing") << -3 << 5 << 0;
        QTest::newRow("batch of one") << 1 << 5 << 1;
        QTest::newRow("batch larger than list") << 10 << 4 << 4;
        QTest::newRow("empty list") << 10 << 0 << 0;
    }
    void selectionBounds()
    {
        QFETCH(int, batch);
        QFETCH(int, available);
        QFETCH(int, drawn);
        QStringList all;
        for (int i = 0; i < available; ++i)
            all << QString::number(i);
        VectorRows rows(all);
        ClockSeededGenerator generator;
        // The real generator's picks vary from run to run, but the count, the distinctness and the
        // removals do not.
        generator.Reseed();
        const QStringList picked = SelectBatch(rows, batch, generator);
        QCOMPARE(picked.size(), drawn);
        QCOMPARE(QSet<QString>(picked.begin(), picked.end()).size(), drawn); // distinct
        QCOMPARE(rows.Count(), available - drawn);
    }

    // Every row is equally likely to be drawn first: a chi-square check with
    // a fixed clock, so the result does not depend on the run.
    void generatorIsUniform()
    {
        std::uint64_t t = 1;
        // The clock returns 1, 2, 3 and so on as it is called, so the seeds differ from draw to
        // draw yet repeat across runs.
        ClockSeededGenerator generator([&t] { return t++; });
        constexpr int n = 7, draws = 70000;
        std::array<int, n> counts{};
        for (int i = 0; i < draws; ++i) {
            generator.Reseed();
            ++counts[generator.NextIndex(n)];
        }
        double chi = 0;
        for (int c : counts)
            chi += (c - draws / n) * double(c - draws / n) / (draws / n);
        QVERIFY2(chi < 22.46, qPrintable(QString::number(chi))); // p = 0.001 for 6 degrees of freedom
    }

    void reseedingFollowsTheClock()
    {
        std::uint64_t t = 42;
        ClockSeededGenerator a([&t] { return t; });
        ClockSeededGenerator b([&t] { return t; });
        a.Reseed();
        b.Reseed();
        // Two generators seeded from the same clock value give the same index.
        QCOMPARE(a.NextIndex(1000000), b.NextIndex(1000000));
        t = 43;
        a.Reseed();
        ClockSeededGenerator c([] { return std::uint64_t(42); });
        c.Reseed();
        // After a reseed at 43, a no longer matches c, which was seeded at 42; over a million
        // outcomes a chance match is unlikely.
        QVERIFY(a.NextIndex(1000000) != c.NextIndex(1000000));
    }
};

QTEST_GUILESS_MAIN(TestMainLayout)
#include "test_mainlayout.moc"
