// The data grid: columns fill the width in their proportion however often
// the grid is resized, and the model shows records with their numbers and
// the striped rows.

#include "data/DMUnit.h"
#include "platform/db/DBGrids.h"

#include <QHeaderView>
#include <QtTest>

using qv::protocol::ColumnType;
using qv::protocol::Packet;
using qv::protocol::Value;

namespace {

// Four columns whose third fields, 85, 160, 85 and 130, sum to 460 and match the widths given to
// ShareWidths; the second field is the header text, as the model test checks for column 0.
std::vector<TColumnEh> listColumns()
{
    return {{"ShakNo", "摇号码", 85}, {"LoginID", "帐号", 160}, {"UserName", "姓名", 85}, {"CurState", "派位状态", 130}};
}

// Reads each header section's size in column order, so the widths before and after resizing
// compare as one vector.
std::vector<int> sectionWidths(const TDBGridEh &grid)
{
    std::vector<int> widths;
    for (int i = 0; i < grid.horizontalHeader()->count(); ++i)
        widths.push_back(grid.horizontalHeader()->sectionSize(i));
    return widths;
}

} // namespace

class TestGrid : public QObject {
    Q_OBJECT
private slots:
    void shareWidths_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<std::vector<int>>("widths");
        // At 460 each width stays; at 920 each doubles; at 461 the one spare pixel goes to the
        // last column, 130 to 131; at 0 all are 0.
        QTest::newRow("designed sum") << 460 << std::vector<int>{85, 160, 85, 130};
        QTest::newRow("double") << 920 << std::vector<int>{170, 320, 170, 260};
        QTest::newRow("rest to the last") << 461 << std::vector<int>{85, 160, 85, 131};
        QTest::newRow("nothing") << 0 << std::vector<int>{0, 0, 0, 0};
    }
    void shareWidths()
    {
        QFETCH(int, width);
        QFETCH(std::vector<int>, widths);
        QCOMPARE(TDBGridEh::ShareWidths({85, 160, 85, 130}, width), widths);
    }

    void proportionSurvivesResizing()
    {
        TDM dm;
        // Set only while dm lives, and back to nullptr before dm is destroyed.
        DM = &dm;
        TDBGridEh grid(dm.UserInfo1, listColumns());
        grid.resize(600, 300);
        grid.show();
        const std::vector<int> before = sectionWidths(grid);
        // Passes through 20 and 0 and ends at 600 again, where the widths must come back exactly,
        // so rounding at small sizes must not build up.
        for (int width : {300, 120, 20, 0, 900, 600}) {
            grid.resize(width, 300);
            QCoreApplication::processEvents();
        }
        QCOMPARE(sectionWidths(grid), before);
        int total = 0;
        for (int w : before)
            total += w;
        QCOMPARE(total, grid.viewport()->width());
        DM = nullptr;
    }

    void modelShowsRecordsStripedAndNumbered()
    {
        TDM dm;
        DM = &dm;
        auto packet = std::make_shared<Packet>();
        packet->columns = {{"UserID", ColumnType::Integer}, {"LoginID", ColumnType::Text},
                           {"UserName", ColumnType::Text}, {"UserType", ColumnType::Text},
                           {"CurState", ColumnType::Text}};
        for (int id : {12, 7, 3})
            packet->rows.push_back({Value(id), Value("L"), Value("名"), Value("普通帐户"), Value("审核通过")});
        TDBGridEh grid(dm.UserInfo1, listColumns());
        LoadDataSet(*dm.UserInfo1, packet);
        const QAbstractItemModel &model = *grid.model();
        QCOMPARE(model.rowCount(), 3);
        // Record 1 holds id 7, shown padded to five digits.
        QCOMPARE(model.index(1, 0).data().toString(), QStringLiteral("00007"));
        QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("摇号码"));
        QVERIFY(!model.index(0, 0).data(Qt::BackgroundRole).isValid());
        // Row 0 has no background of its own and row 1 gets the tint, so rows alternate.
        QCOMPARE(model.index(1, 0).data(Qt::BackgroundRole).value<QColor>(), QColor(240, 251, 255));
        // Records are numbered from 1 and ▶ marks the current one; after SetRecNo(3) the mark
        // moves to row 2.
        QCOMPARE(model.headerData(0, Qt::Vertical).toString(), QStringLiteral("▶1"));
        dm.UserInfo1->SetRecNo(3);
        QCOMPARE(model.headerData(0, Qt::Vertical).toString(), QStringLiteral("1"));
        QCOMPARE(model.headerData(2, Qt::Vertical).toString(), QStringLiteral("▶3"));
        dm.UserInfo1->Close();
        QCOMPARE(model.rowCount(), 0);
        DM = nullptr;
    }
};

QTEST_MAIN(TestGrid)
#include "test_grid.moc"
