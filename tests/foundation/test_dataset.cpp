// The dataset engine and the data module's applicant datasets.

#include "data/DMUnit.h"

#include <QSignalSpy>
#include <QtTest>

using qv::protocol::Column;
using qv::protocol::ColumnType;
using qv::protocol::Packet;
using qv::protocol::Value;

namespace {

// The five columns an applicant answer carries. ShakNo is not among them, because the dataset
// computes it.
std::vector<Column> applicantColumns()
{
    return {{"UserID", ColumnType::Integer}, {"LoginID", ColumnType::Text}, {"UserName", ColumnType::Text},
            {"UserType", ColumnType::Text}, {"CurState", ColumnType::Text}};
}

// Builds one row per id. LoginID is "L" plus the id, or "L0" when the id is not an integer, such
// as a null Value; the other columns are fixed texts.
std::shared_ptr<const Packet> applicants(const std::vector<Value> &ids)
{
    auto packet = std::make_shared<Packet>();
    packet->columns = applicantColumns();
    for (const Value &id : ids)
        packet->rows.push_back({id, Value("L" + std::to_string(id.isInt() ? id.asInt() : 0)), Value("张三"),
                                Value("普通帐户"), Value("审核通过")});
    return packet;
}

// Walks the dataset from the first row until Eof, collecting the field's text, and leaves the
// cursor at Eof.
QStringList shakNos(TClientDataSet &ds, TField &field)
{
    QStringList out;
    for (ds.First(); !ds.Eof(); ds.Next())
        out << field.AsString();
    return out;
}

} // namespace

class TestDataSet : public QObject {
    Q_OBJECT
    std::unique_ptr<TDM> m_dm;

private slots:
    // Each test gets a fresh data module, and the global DM points at it for the datasets reached
    // through DM.
    void init()
    {
        m_dm = std::make_unique<TDM>();
        DM = m_dm.get();
    }
    void cleanup()
    {
        // DM is cleared before the module is destroyed, so it never points at a freed module.
        DM = nullptr;
        m_dm.reset();
    }

    void fieldsInOrderWithTheirNames()
    {
        QStringList names;
        for (const auto &f : DM->UserInfo2->Fields())
            names << f->FieldName();
        // ShakNo is fourth in field order, although the answer does not carry it.
        QCOMPARE(names, QStringList({"UserID", "LoginID", "UserName", "ShakNo", "UserType", "CurState"}));
        // Field sizes are the designed widths; textsAreKeptWhole shows that longer texts are kept
        // anyway.
        QCOMPARE(DM->UserInfo2ShakNo->FieldKind(), TFieldKind::fkCalculated);
        QCOMPARE(DM->UserInfo1LoginID->Size(), 18);
        QCOMPARE(DM->UserInfoUserName->Size(), 10);
        QCOMPARE(DM->UserInfo2CurState->Size(), 30);
    }

    void lotteryNumber_data()
    {
        QTest::addColumn<QVariant>("userId"); // null QVariant: no value
        QTest::addColumn<QString>("shakNo");
        QTest::newRow("7") << QVariant(7) << "00007";
        QTest::newRow("42") << QVariant(42) << "00042";
        QTest::newRow("0") << QVariant(0) << "00000";
        QTest::newRow("999") << QVariant(999) << "00999";
        QTest::newRow("1234, four digits") << QVariant(1234) << "01234";
        QTest::newRow("12345, five digits") << QVariant(12345) << "12345";
        QTest::newRow("99999") << QVariant(99999) << "99999";
        QTest::newRow("100000") << QVariant(100000) << "100000";
        // The text "-12" gets zeros in front until it has five characters, giving "00-12", so the
        // padding works on the text and not on the number.
        QTest::newRow("negative") << QVariant(-12) << "00-12";
        // An id with no value reads as "00000".
        QTest::newRow("no value") << QVariant() << "00000";
        QTest::newRow("beyond 32 bits") << QVariant(qlonglong(3000000000LL)) << "3000000000";
    }
    void lotteryNumber()
    {
        QFETCH(QVariant, userId);
        QFETCH(QString, shakNo);
        // A null QVariant becomes an empty Value; any other id becomes a 64-bit integer, so
        // 3000000000 fits.
        const Value id = userId.isNull() ? Value() : Value(std::int64_t(userId.toLongLong()));
        LoadDataSet(*DM->UserInfo1, applicants({id}));
        QCOMPARE(DM->UserInfo1ShakNo->AsString(), shakNo);
        // Reading row 0 by position gives the same calculated text as the current record.
        QCOMPARE(DM->UserInfo1->FieldValueAt(0, *DM->UserInfo1ShakNo).toString(), shakNo);
    }

    void emptyAnswerGivesOpenEmptyDataset()
    {
        // An answer with no rows still opens the dataset. The calculated field then reads as an
        // empty string, not "00000".
        LoadDataSet(*DM->UserInfo1, applicants({}));
        QVERIFY(DM->UserInfo1->Active());
        QCOMPARE(DM->UserInfo1->RecordCount(), 0);
        QVERIFY(DM->UserInfo1->Eof());
        QCOMPARE(DM->UserInfo1ShakNo->AsString(), QString());
    }

    void rowsKeepTheOrderReceived()
    {
        LoadDataSet(*DM->UserInfo1, applicants({Value(9), Value(3), Value(27)}));
        QCOMPARE(shakNos(*DM->UserInfo1, *DM->UserInfo1ShakNo), QStringList({"00009", "00003", "00027"}));
    }

    void copyIsIndependentOfItsSource()
    {
        LoadDataSet(*DM->UserInfo1, applicants({Value(9), Value(8), Value(7), Value(6), Value(5)}));
        // The source must emit no dataChanged while its copy is loaded and edited.
        QSignalSpy sourceChanged(DM->UserInfo1, &TClientDataSet::dataChanged);
        // Two rounds show that a second copy replaces the earlier one instead of adding to it.
        for (int round = 0; round < 2; ++round) {
            LoadDataSet(*DM->UserInfo, *DM->UserInfo1);
            // Deleting record 2 (id 8) leaves 9, 7, 6, 5. Record 3 is then id 6, which leaves 9,
            // 7, 5.
            DM->UserInfo->SetRecNo(2);
            DM->UserInfo->Delete();
            DM->UserInfo->SetRecNo(3);
            DM->UserInfo->Delete();
            QCOMPARE(shakNos(*DM->UserInfo, *DM->UserInfoShakNo), QStringList({"00009", "00007", "00005"}));
        }
        QCOMPARE(sourceChanged.count(), 0);
        QCOMPARE(DM->UserInfo1->RecordCount(), 5);
        QCOMPARE(shakNos(*DM->UserInfo1, *DM->UserInfo1ShakNo),
                 QStringList({"00009", "00008", "00007", "00006", "00005"}));

        // A copy of a copy takes the rows as they stand, deletions included.
        LoadDataSet(*DM->UserInfo2, *DM->UserInfo);
        QCOMPARE(shakNos(*DM->UserInfo2, *DM->UserInfo2ShakNo), QStringList({"00009", "00007", "00005"}));
    }

    void deletingTheLastRowMovesToTheNewLast()
    {
        LoadDataSet(*DM->UserInfo, applicants({Value(3), Value(2), Value(1)}));
        DM->UserInfo->Last();
        DM->UserInfo->Delete();
        // Deleting the last of three rows moves the cursor to the new last row, record 2 with id
        // 2.
        QCOMPARE(DM->UserInfo->RecNo(), 2);
        QCOMPARE(DM->UserInfoUserID->AsInteger(), 2);
        DM->UserInfo->Delete();
        DM->UserInfo->Delete();
        QCOMPARE(DM->UserInfo->RecordCount(), 0);
        // Delete on an empty dataset throws.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, DM->UserInfo->Delete());
    }

    void loadFailsOnMissingOrMistypedColumn_data()
    {
        QTest::addColumn<QString>("column");
        QTest::addColumn<int>("type"); // -1: leave the column out
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << "LoginID" << -1 << "UserInfo1: Field 'LoginID' not found";
        QTest::newRow("UserID as text") << "UserID" << int(ColumnType::Text)
                                        << "Type mismatch for field 'UserID', expecting: Integer actual: WideString";
        QTest::newRow("name as float") << "UserName" << int(ColumnType::Float)
                                       << "Type mismatch for field 'UserName', expecting: WideString actual: Float";
    }
    void loadFailsOnMissingOrMistypedColumn()
    {
        QFETCH(QString, column);
        QFETCH(int, type);
        QFETCH(QString, message);
        // Copies the answer so the test can change its columns freely.
        auto packet = std::make_shared<Packet>(*applicants({Value(1)}));
        const int index = packet->columnIndex(column.toStdString());
        if (type < 0) {
            // The column and its value are removed together, so the row stays aligned with the
            // columns.
            packet->columns.erase(packet->columns.begin() + index);
            packet->rows[0].erase(packet->rows[0].begin() + index);
        } else {
            packet->columns[index].type = ColumnType(type);
        }
        try {
            LoadDataSet(*DM->UserInfo1, packet);
            QFAIL("loaded");
        } catch (const EDatabaseError &e) {
            QCOMPARE(e.Message(), message);
        }
        // A failed load leaves the dataset closed and empty.
        QVERIFY(!DM->UserInfo1->Active());
        QCOMPARE(DM->UserInfo1->RecordCount(), 0);
    }

    void columnsBindWithoutRegardToLetterCase()
    {
        auto packet = std::make_shared<Packet>(*applicants({Value(12)}));
        // Column names that differ only in letter case still bind to UserID and CurState.
        packet->columns[0].name = "userid";
        packet->columns[4].name = "CURSTATE";
        LoadDataSet(*DM->UserInfo1, packet);
        QCOMPARE(DM->UserInfo1ShakNo->AsString(), QStringLiteral("00012"));
        QCOMPARE(DM->UserInfo1CurState->AsString(), QStringLiteral("审核通过"));
    }

    void scratchDatasetTakesFieldsFromEachAnswer()
    {
        auto school = std::make_shared<Packet>();
        school->columns = {{"SchoolID", ColumnType::Integer}, {"SchoolName", ColumnType::Text}};
        school->rows = {{Value(3), Value("实验小学")}, {Value(4), Value("第二小学")}};
        LoadDataSet(*DM->ClientDataSet, school);
        QCOMPARE(DM->ClientDataSet->FieldByName("SchoolID")->AsString(), QStringLiteral("3"));
        QCOMPARE(DM->ClientDataSet->FieldByName("SchoolName")->AsString(), QStringLiteral("实验小学"));
        // Loading an applicant answer replaces the scratch dataset's fields. FindField then
        // returns nothing for SchoolID, while FieldByName throws for SchoolName.
        LoadDataSet(*DM->ClientDataSet, applicants({}));
        QVERIFY(!DM->ClientDataSet->FindField("SchoolID"));
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, DM->ClientDataSet->FieldByName("SchoolName"));
    }

    // Texts from the server are kept whole, whatever their designed width,
    // in the list and in a copy of it.
    void textsAreKeptWhole_data()
    {
        QTest::addColumn<QString>("loginId");
        QTest::addColumn<QString>("userName");
        QTest::newRow("designed widths") << "123456789012345678" << "欧阳小明子";
        QTest::newRow("six chinese, 19 ascii") << "1234567890123456789" << "欧阳小明子丁";
        QTest::newRow("mixed, middle dot") << "zhang.san_2024@school-account" << "阿依古丽·买买提明";
        QTest::newRow("beyond the basic plane") << "x" << "𠮷野家𠀀𠀁𠀂";
    }
    void textsAreKeptWhole()
    {
        QFETCH(QString, loginId);
        QFETCH(QString, userName);
        auto packet = std::make_shared<Packet>();
        packet->columns = applicantColumns();
        // Both texts are converted to std::string and given to Value as they are.
        packet->rows.push_back({Value(std::int64_t(5)), Value(loginId.toStdString()), Value(userName.toStdString()),
                                Value("普通帐户"), Value("审核通过")});
        LoadDataSet(*DM->UserInfo2, packet);
        // The copy must keep the texts whole too.
        LoadDataSet(*DM->UserInfo, *DM->UserInfo2);
        QCOMPARE(DM->UserInfo2UserName->AsString(), userName);
        QCOMPARE(DM->UserInfo2LoginID->AsString(), loginId);
        QCOMPARE(DM->UserInfo2->FieldValueAt(0, *DM->UserInfo2UserName).toString(), userName);
        QCOMPARE(DM->UserInfoUserName->AsString(), userName);
        QCOMPARE(DM->UserInfoLoginID->AsString(), loginId);
    }

    // Every load closes the dataset and clears its index name before it asks
    // for the data, so a failed answer leaves the dataset closed and empty,
    // never showing the rows of the load before.
    void loadClosesBeforeFetching()
    {
        LoadDataSet(*DM->UserInfo1, applicants({Value(9), Value(8)}));
        DM->UserInfo1->IndexName = QStringLiteral("byName");
        bool closedWhenFetched = false, indexClearedWhenFetched = false;
        // The fetch callback records the dataset's state at the moment the data is asked for.
        LoadDataSet(*DM->UserInfo1, [&] {
            closedWhenFetched = !DM->UserInfo1->Active();
            indexClearedWhenFetched = DM->UserInfo1->IndexName.isEmpty();
            return applicants({Value(7)});
        });
        QVERIFY(closedWhenFetched);
        QVERIFY(indexClearedWhenFetched);
        QCOMPARE(DM->UserInfo1->RecordCount(), 1);

        // The fetch throws, so the error must reach the caller.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, LoadDataSet(*DM->UserInfo1, [&]() -> std::shared_ptr<const Packet> {
            throw EDatabaseError(QStringLiteral("lost"));
        }));
        QVERIFY(!DM->UserInfo1->Active());
        QCOMPARE(DM->UserInfo1->RecordCount(), 0);
        // Copying from the closed source throws as well.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, LoadDataSet(*DM->UserInfo, *DM->UserInfo1));
    }
};

// The tests need no GUI; the QtTest main runs every private slot, with init and cleanup around
// each one.
QTEST_GUILESS_MAIN(TestDataSet)
#include "test_dataset.moc"
