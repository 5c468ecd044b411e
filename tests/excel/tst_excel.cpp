// The spreadsheet automation stand-in: workbooks built through the object
// model are saved and read back with openpyxl (Debian's python3), an
// independent reader.

#include "platform/excel/Excel.h"
#include "tests/support/read_workbook.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

// Looks up the reader's record for one cell by a coordinate such as "A1". A cell the reader did
// not list gives an empty object, so its "value" reads as null and its strings as empty.
QJsonObject cellOf(const QJsonObject &book, const QString &coordinate)
{
    return book[QStringLiteral("cells")].toObject()[coordinate].toObject();
}

// Lists every entry of a folder, hidden and system ones included, but not "." and "..". A stray
// temporary or partial file left by a save therefore shows up in the list.
QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// One data row of the placed list; the four strings fill columns A to D in this order.
struct Applicant {
    QString shakNo, loginId, userName, curState;
};

// A header plus three rows, the last with an empty state, so the borders must also reach a blank
// cell in the bottom right corner.
const QList<Applicant> kApplicants = {
    {u"00012"_qs, u"440102199001011234"_qs, u"张三"_qs, u"获得派位"_qs},
    {u"00007"_qs, u"440102199202022345"_qs, u"李四"_qs, u"获得派位"_qs},
    {u"00003"_qs, u"440102199303033456"_qs, u"王五"_qs, QString()}, // empty state: a ruled blank
};

// Builds and saves the placed list the way the export does.
void writePlacedList(const QString &path)
{
    // Each call starts its own application; every path out of this function ends with Quit.
    Excel::Application app = Excel::CreateOleObject(u"Excel.Application"_qs);
    app.WorkBooks().Add();
    // The first sheet is renamed and then fetched again by its new name, so the lookup by name is
    // exercised on the export path too.
    app.Workbooks(1).WorkSheets(1).Name(u"获得派位名单"_qs);
    const Excel::Worksheet sheet = app.Workbooks(1).WorkSheets(u"获得派位名单"_qs);
    // Columns count from 1, so column c takes widths[c - 1].
    const double widths[] = {17.25, 19.88, 17.25, 17.25};
    for (int c = 1; c <= 4; ++c)
        sheet.Columns(c).ColumnWidth(widths[c - 1]);
    sheet.Cells(1, 1, u"摇号码"_qs);
    sheet.Cells(1, 2, u"帐号"_qs);
    sheet.Cells(1, 3, u"姓名"_qs);
    sheet.Cells(1, 4, u"派位状态"_qs);
    // Applied to the whole of row 1; placedListLayout reads the header back as centered and row 2
    // as carrying no alignment.
    sheet.Rows(1).HorizontalAlignment(3);
    int r = 2;
    for (const Applicant &a : kApplicants) {
        // The leading apostrophe makes data entry keep the text as text, so "00012" keeps its
        // zeros, as the "'00012" entry in cellEntry shows. The state column is written without
        // one.
        sheet.Cells(r, 1, u'\'' + a.shakNo);
        sheet.Cells(r, 2, u'\'' + a.loginId);
        sheet.Cells(r, 3, u'\'' + a.userName);
        sheet.Cells(r, 4, a.curState);
        ++r;
    }
    // After the loop r is one past the last data row. With three applicants, r - 1 is row 4, so
    // the range runs from A1 to D4, header included.
    const Excel::Range last = sheet.Cells(r - 1, 4);
    const Excel::Range first = sheet.Cells(1, 1);
    // ActiveSheet is the renamed sheet here, since the application holds a single workbook with a
    // single sheet.
    app.ActiveSheet().Range(first, last).Borders().LineStyle(1);
    // If SaveAs throws, the application is still shut down without prompts before the same
    // exception is rethrown to the caller.
    try {
        app.ActiveWorkBook().SaveAs(path);
        app.Visible(false);
    } catch (...) {
        app.DisplayAlerts(false);
        app.Quit();
        throw;
    }
    // Alerts are turned off before Quit on the normal path as well, so closing does not stop on a
    // prompt.
    app.DisplayAlerts(false);
    app.Quit();
}

// Texts put into cells, and what data entry makes of them.
struct Entry {
    // The text typed into column A, exactly as data entry receives it.
    const char16_t *text;
    const char *type; // openpyxl's data type: "s" text, "n" number
    QVariant value;   // null: the cell is empty
};

// Entry i goes into row i + 1 of the entries workbook; cellEntry finds its entry by that row
// number, so the order here fixes the rows.
const Entry kEntries[] = {
    {u"'00012", "s", u"00012"_qs},
    {u"'440102199001011234", "s", u"440102199001011234"_qs},
    {u"'张三", "s", u"张三"_qs},
    {u"''quoted", "s", u"'quoted"_qs},
    {u"获得派位", "s", u"获得派位"_qs},
    {u"123", "n", 123.0},
    {u"00012", "n", 12.0},
    {u" -1.5e3 ", "n", -1500.0},
    {u".5", "n", 0.5},
    {u"+7", "n", 7.0},
    {u"12a", "s", u"12a"_qs},
    {u"1e999", "s", u"1e999"_qs},
    {u"nan", "s", u"nan"_qs},
    {u"1.2.3", "s", u"1.2.3"_qs},
    {u"=1+1", "s", u"=1+1"_qs},
    {u"", "n", QVariant()},
};

} // namespace

class TestExcel : public QObject {
    Q_OBJECT

private:
    // Holds every workbook this test case writes; the files go when the object is destroyed.
    QTemporaryDir m_dir;
    // The reader's JSON for placed.xlsx, read once in initTestCase and shared by the layout, width
    // and border slots.
    QJsonObject m_placedList;
    // The reader's JSON for entries.xlsx, read once and checked row by row in cellEntry.
    QJsonObject m_entries;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString placed = m_dir.filePath(u"placed.xlsx"_qs);
        // The placed list is written the same way the export writes it, then read back by the
        // independent reader.
        writePlacedList(placed);
        m_placedList = qv::test::ReadWorkbook(placed);

        // Entries go in bottom-up, so rows and cells are also inserted
        // before ones already held, not only appended.
        Excel::Application app = Excel::CreateOleObject(u"Excel.Application"_qs);
        const Excel::Worksheet sheet = app.WorkBooks().Add().WorkSheets(1);
        // The loop counts down from the last entry. In each row, B is written before A, and A is
        // written twice, so the second write must replace the first.
        for (int i = int(std::size(kEntries)) - 1; i >= 0; --i) {
            sheet.Cells(i + 1, 2, u"right"_qs);
            sheet.Cells(i + 1, 1, u"to be replaced"_qs);
            sheet.Cells(i + 1, 1, QString::fromUtf16(kEntries[i].text));
        }
        const QString entries = m_dir.filePath(u"entries.xlsx"_qs);
        app.ActiveWorkBook().SaveAs(entries);
        app.Quit();
        m_entries = qv::test::ReadWorkbook(entries);
    }

    // Checks the sheet name, the table extent, the header texts and their alignment, and every
    // data cell.
    void placedListLayout()
    {
        QCOMPARE(m_placedList[u"sheets"].toArray(), QJsonArray{u"获得派位名单"_qs});
        // One header row plus one row per applicant, so 4 rows.
        QCOMPARE(m_placedList[u"maxRow"].toInt(), 1 + kApplicants.size());
        QCOMPARE(m_placedList[u"maxColumn"].toInt(), 4);
        const QStringList header = {u"摇号码"_qs, u"帐号"_qs, u"姓名"_qs, u"派位状态"_qs};
        for (int c = 0; c < 4; ++c) {
            const QString a1 = QChar(u'A' + c) + u"1"_qs;
            QCOMPARE(cellOf(m_placedList, a1)[u"value"].toString(), header[c]);
            QCOMPARE(cellOf(m_placedList, a1)[u"align"].toString(), u"center"_qs);
            const QString a2 = QChar(u'A' + c) + u"2"_qs;
            // Row 2 must carry no alignment, showing that Rows(1) reached the header row only.
            QVERIFY2(cellOf(m_placedList, a2)[u"align"].isNull(), qPrintable(a2));
        }
        for (int i = 0; i < kApplicants.size(); ++i) {
            const Applicant &a = kApplicants[i];
            const QString row = QString::number(i + 2);
            const QStringList expected = {a.shakNo, a.loginId, a.userName, a.curState};
            for (int c = 0; c < 4; ++c) {
                const QJsonObject cell = cellOf(m_placedList, QChar(u'A' + c) + row);
                QCOMPARE(cell[u"value"].toString(), expected[c]);
                // The empty state is a blank cell, and its type is not checked. Every other value
                // must be stored as text "s", so an entry like "00012" is not read back as a
                // number.
                if (!expected[c].isEmpty())
                    QCOMPARE(cell[u"type"].toString(), u"s"_qs);
            }
        }
    }

    // Excel keeps a column width in whole pixels: ColumnWidth 17.25 is
    // 126 pixels, stored as 18; 19.88 is 144 pixels, stored as 20.5703125.
    void columnWidths_data()
    {
        // Each row pairs the width the reader reports with the ColumnWidth that writePlacedList
        // set.
        QTest::addColumn<QString>("column");
        QTest::addColumn<double>("stored");
        QTest::addColumn<double>("columnWidth");
        QTest::newRow("A") << u"A"_qs << 18.0 << 17.25;
        QTest::newRow("B") << u"B"_qs << 20.5703125 << 19.88;
        QTest::newRow("C") << u"C"_qs << 18.0 << 17.25;
        QTest::newRow("D") << u"D"_qs << 18.0 << 17.25;
    }
    void columnWidths()
    {
        QFETCH(QString, column);
        QFETCH(double, stored);
        QFETCH(double, columnWidth);
        const QJsonObject widths = m_placedList[u"widths"].toObject();
        // The reader reports exactly the four columns that were sized, and no others.
        QCOMPARE(widths.size(), 4);
        const double width = widths[column].toDouble();
        QCOMPARE(width, stored);
        // Back to the width Excel shows, to its one-pixel precision.
        const int pixels = int(width * 7 + 0.5);
        // The stored width is rounded to pixels and mapped back. For 18: 126 pixels, (126 - 5) / 7
        // = 17.2857, which is within 0.5 / 7 ≈ 0.0714 of 17.25. For 20.5703125: 144 pixels gives
        // 19.857, which is within 0.023 of 19.88.
        QVERIFY(qAbs((pixels - 5) / 7.0 - columnWidth) < 0.5 / 7);
    }

    void bordersCoverTheWholeTable()
    {
        // One "thin" for each of the four sides the reader reports.
        const QJsonArray thin = {u"thin"_qs, u"thin"_qs, u"thin"_qs, u"thin"_qs};
        const int lastRow = 1 + kApplicants.size();
        for (int r = 1; r <= lastRow; ++r) {
            for (int c = 0; c < 4; ++c) {
                const QString at = QChar(u'A' + c) + QString::number(r);
                // Every cell from A1 to D4 needs all four sides, the blank D4 included.
                QVERIFY2(cellOf(m_placedList, at)[u"borders"].toArray() == thin, qPrintable(at));
            }
        }
        // Nothing outside the table: the reader lists no cell beyond it.
        QVERIFY(!m_placedList[u"cells"].toObject().contains(u"E1"_qs));
        // With three applicants this checks A5, the first row below the table.
        QVERIFY(!m_placedList[u"cells"].toObject().contains(u"A%1"_qs.arg(lastRow + 1)));
    }

    void cellEntry_data()
    {
        QTest::addColumn<int>("row");
        // Each data row is tagged with the quoted text and carries its 1-based row in the entries
        // sheet.
        for (int i = 0; i < int(std::size(kEntries)); ++i)
            QTest::newRow(qPrintable(u"\"%1\""_qs.arg(QString::fromUtf16(kEntries[i].text))))
                << i + 1;
    }
    void cellEntry()
    {
        QFETCH(int, row);
        const Entry &entry = kEntries[row - 1];
        // The entry's text sits in column A of its row.
        const QJsonObject cell = cellOf(m_entries, u"A%1"_qs.arg(row));
        // Only the empty text expects no value; for it, the type is not checked.
        if (entry.value.isNull()) {
            QVERIFY(cell[u"value"].isNull());
        } else {
            QCOMPARE(cell[u"type"].toString(), QString::fromLatin1(entry.type));
            QCOMPARE(cell[u"value"].toVariant(), entry.value);
        }
        // Column B holds "right" in every row, so writing A before and after B left the
        // neighbouring cell alone.
        QCOMPARE(cellOf(m_entries, u"B%1"_qs.arg(row))[u"value"].toString(), u"right"_qs);
    }

    // A name without an extension gets Excel's own ".xlsx", as Excel adds
    // it when no file format is given; a name with an extension keeps it.
    // The content is .xlsx whatever the name says; a file there is replaced.
    void saveAsAddsTheExtensionOnlyWhenMissing_data()
    {
        // Each row gives the name passed to SaveAs and the file name expected on disk.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("saved");
        QTest::addColumn<bool>("existing"); // a file of the saved name is there before
        QTest::newRow("no extension") << u"获得派位名单"_qs << u"获得派位名单.xlsx"_qs << false;
        QTest::newRow("no extension, replacing") << u"获得派位名单"_qs << u"获得派位名单.xlsx"_qs << true;
        QTest::newRow("trailing dot") << u"名单."_qs << u"名单.xlsx"_qs << false;
        QTest::newRow("in a folder with a dot") << u"2024.批/名单"_qs << u"2024.批/名单.xlsx"_qs << false;
        QTest::newRow(".xls") << u"list.xls"_qs << u"list.xls"_qs << false;
        QTest::newRow(".xlsx, replacing") << u"list.xlsx"_qs << u"list.xlsx"_qs << true;
        QTest::newRow("other extension") << u"名单.txt"_qs << u"名单.txt"_qs << false;
    }
    void saveAsAddsTheExtensionOnlyWhenMissing()
    {
        QFETCH(QString, name);
        QFETCH(QString, saved);
        QFETCH(bool, existing);
        QTemporaryDir dir;
        // The folder is the parent of the name as given, created before the save. For "2024.批/名单",
        // the dot in the folder name must not count as an extension.
        const QString folder = QFileInfo(dir.filePath(name)).path();
        QVERIFY(QDir().mkpath(folder));
        const QString path = dir.filePath(saved);
        // The existing file holds unrelated bytes; the check for "PK" below fails unless the save
        // replaced it.
        if (existing) {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("an older file, longer than nothing");
        }
        writePlacedList(dir.filePath(name));
        // The folder must hold the saved file and nothing else: no temporary file, and no second
        // file under the bare name.
        QCOMPARE(entriesOf(folder), QStringList{QFileInfo(saved).fileName()});
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A zip archive starts with "PK". So ".xls" and ".txt" names still hold .xlsx content.
        QCOMPARE(file.read(2), QByteArray("PK"));
        const QJsonObject book = qv::test::ReadWorkbook(path);
        QCOMPARE(book[u"sheets"].toArray(), QJsonArray{u"获得派位名单"_qs});
        // The "00012" text in A2 shows that the whole placed list was written, not just an empty
        // workbook.
        QCOMPARE(cellOf(book, u"A2"_qs)[u"value"].toString(), u"00012"_qs);
    }

    // A save that cannot be made says where, why and what to do, and leaves
    // nothing behind.
    void saveAsUnwritablePath_data()
    {
        QTest::addColumn<QString>("relative"); // under a fresh folder
        QTest::addColumn<bool>("exists");      // whether the path is there before
        QTest::addColumn<QString>("problem");  // %1: the fresh folder
        QTest::newRow("missing folder") << u"missing/list.xlsx"_qs << false << u"文件夹“%1/missing”不存在"_qs;
        QTest::newRow("under a regular file") << u"file/list.xlsx"_qs << false
                                              << u"“%1/file”是一个文件，不是文件夹"_qs;
        QTest::newRow("a folder") << u"folder.xlsx"_qs << true << u"该位置已有一个同名的文件夹"_qs;
        // Fails only at the last step, once the workbook has been written.
        QTest::newRow("name too long") << QString(300, u'x') + u".xlsx"_qs << false << u"文件名太长"_qs;
    }
    void saveAsUnwritablePath()
    {
        QFETCH(QString, relative);
        QFETCH(bool, exists);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        // A regular file "file" and an empty folder "folder.xlsx" are made before the listing, so
        // before includes both.
        QFile regular(dir.filePath(u"file"_qs));
        QVERIFY(regular.open(QIODevice::WriteOnly));
        regular.close();
        QVERIFY(QDir(dir.path()).mkdir(u"folder.xlsx"_qs));
        const QStringList before = entriesOf(dir.path());
        // The relative path from the row, placed under the fresh folder.
        const QString path = dir.filePath(relative);
        try {
            writePlacedList(path);
            QFAIL("SaveAs did not fail");
        } catch (const EOleException &e) {
            // The message must start with a prefix that names the full path, contain the row's
            // problem with %1 replaced by the fresh folder, and end with the fixed closing advice.
            QVERIFY2(e.Message().startsWith(u"无法将工作簿保存为“"_qs + path + u"”："_qs), qPrintable(e.Message()));
            QVERIFY2(e.Message().contains(problem.arg(dir.path())), qPrintable(e.Message()));
            QVERIFY2(e.Message().endsWith(u"再保存一次"_qs), qPrintable(e.Message()));
        }
        // Only the "a folder" row has something at the path before the save, and that folder must
        // still be there.
        QCOMPARE(QFileInfo::exists(path), exists);
        // No new top-level entry is allowed, not even a partial workbook from the name-too-long
        // row.
        QCOMPARE(entriesOf(dir.path()), before);
        // The folder that blocked the save is left empty.
        QVERIFY(entriesOf(dir.filePath(u"folder.xlsx"_qs)).isEmpty());
    }

    void saveAsEmptyPath()
    {
        Excel::Application app = Excel::CreateOleObject(u"Excel.Application"_qs);
        // An empty path is refused with an EOleException rather than saving anywhere.
        QVERIFY_THROWS_EXCEPTION(EOleException, app.WorkBooks().Add().SaveAs(QString()));
        app.Quit();
    }

    void creationFailure_data()
    {
        QTest::addColumn<QString>("programmaticId");
        QTest::addColumn<int>("failure"); // 0 none, 1 EOleException, 2 other, 3 unset
        QTest::addColumn<QString>("message");
        QTest::newRow("factory throws") << u"Excel.Application"_qs << 1 << u"not installed"_qs;
        QTest::newRow("factory throws std") << u"Excel.Application"_qs << 2 << u"broken"_qs;
        QTest::newRow("factory gives nothing") << u"Excel.Application"_qs << 3
                                               << u"无法启动“Excel.Application”"_qs;
        QTest::newRow("unknown identifier") << u"Word.Application"_qs << 0
                                            << u"Word.Application"_qs;
    }
    void creationFailure()
    {
        QFETCH(QString, programmaticId);
        QFETCH(int, failure);
        QFETCH(QString, message);
        // Counts how often the installed factory is invoked.
        int calls = 0;
        // Puts the built-in factory back however the slot exits, including the early return of
        // QFAIL.
        struct Restore {
            ~Restore() { Excel::SetApplicationFactory({}); }
        } restore;
        // The lambda reads failure and calls by reference, so it sees this row's values.
        Excel::SetApplicationFactory([&]() -> Excel::Application {
            ++calls;
            switch (failure) {
            case 1: throw EOleException(u"not installed"_qs);
            case 2: throw std::runtime_error("broken");
            case 3: return {};
            // Row 0 would get a working application, yet it expects a throw with calls left at 0.
            // So the unknown identifier is refused before the factory is reached.
            default: return Excel::CreateDefaultApplication();
            }
        });
        try {
            Excel::CreateOleObject(programmaticId);
            QFAIL("the application was created");
        } catch (const EOleException &e) {
            QVERIFY2(e.Message().contains(message), qPrintable(e.Message()));
        }
        // The factory runs exactly once for each Excel identifier row, and not at all for the Word
        // identifier.
        QCOMPARE(calls, failure == 0 ? 0 : 1);
        // Reset explicitly here, because the Restore object acts only at exit and the check below
        // needs the built-in factory now.
        Excel::SetApplicationFactory({});
        // The identifier is given in lower case, and the built-in factory still accepts it.
        QVERIFY(Excel::CreateOleObject(u"excel.application"_qs)); // the built-in one is back
    }

    // Every reference fails after Quit, and so does an unset one.
    void callsAfterQuit()
    {
        Excel::Application app = Excel::CreateOleObject(u"Excel.Application"_qs);
        const Excel::Workbooks books = app.WorkBooks();
        const Excel::Workbook book = books.Add();
        const Excel::Worksheet sheet = book.WorkSheets(1);
        const Excel::Range cell = sheet.Cells(1, 1);
        const Excel::Range column = sheet.Columns(1);
        const Excel::Range row = sheet.Rows(1);
        // A reference of each kind is taken while the application still runs: collection, book,
        // sheet, cell, column, row and borders.
        const Excel::Borders borders = sheet.Range(cell, cell).Borders();
        app.DisplayAlerts(false);
        app.Quit();
        // One call per method kind; the last one goes through a default-constructed Application
        // that was never created.
        const std::function<void()> calls[] = {
            [&] { app.WorkBooks(); },
            [&] { app.Workbooks(1); },
            [&] { app.ActiveSheet(); },
            [&] { app.ActiveWorkBook(); },
            [&] { app.Visible(false); },
            [&] { app.DisplayAlerts(false); },
            [&] { app.Quit(); },
            [&] { books.Add(); },
            [&] { book.WorkSheets(1); },
            [&] { book.SaveAs(m_dir.filePath(u"after-quit.xlsx"_qs)); },
            [&] { sheet.Name(u"x"_qs); },
            [&] { sheet.Cells(1, 1, u"x"_qs); },
            [&] { sheet.Cells(1, 1); },
            [&] { sheet.Range(cell, cell); },
            [&] { column.ColumnWidth(10); },
            [&] { row.HorizontalAlignment(3); },
            [&] { borders.LineStyle(1); },
            [&] { Excel::Application().WorkBooks(); },
        };
        for (const auto &call : calls)
            QVERIFY_THROWS_EXCEPTION(EOleException, call());
        // The SaveAs that followed Quit threw without writing a file.
        QVERIFY(!QFileInfo::exists(m_dir.filePath(u"after-quit.xlsx"_qs)));
    }

    // Arguments Excel would refuse are refused with a clear error, and
    // leave the workbook as it was.
    void badArguments_data()
    {
        QTest::addColumn<int>("which");
        const char *names[] = {"row 0", "column 16385", "width 256", "alignment 99",
                               "line style 7", "name with /", "empty name", "name of 32",
                               "name in apostrophes", "unknown sheet", "workbook 3", "sheet 2",
                               "cell of another sheet", "width on a cell", "borders on a row",
                               "visible"};
        // The row index selects the call in badArguments by position, so both arrays must stay in
        // the same order.
        for (int i = 0; i < int(std::size(names)); ++i)
            QTest::newRow(names[i]) << i;
    }
    void badArguments()
    {
        QFETCH(int, which);
        Excel::Application app = Excel::CreateOleObject(u"Excel.Application"_qs);
        // Workbook 1 holds sheet and workbook 2 holds other. Workbooks(3) is therefore past the
        // end, and WorkSheets(2) is past a one-sheet workbook.
        const Excel::Worksheet sheet = app.WorkBooks().Add().WorkSheets(1);
        const Excel::Worksheet other = app.WorkBooks().Add().WorkSheets(1);
        const std::function<void()> calls[] = {
            [&] { sheet.Cells(0, 1, u"x"_qs); },
            [&] { sheet.Cells(1, 16385); },
            [&] { sheet.Columns(1).ColumnWidth(256); },
            [&] { sheet.Rows(1).HorizontalAlignment(99); },
            [&] { sheet.Range(sheet.Cells(1, 1), sheet.Cells(2, 2)).Borders().LineStyle(7); },
            [&] { sheet.Name(u"a/b"_qs); },
            [&] { sheet.Name(QString()); },
            [&] { sheet.Name(QString(32, u'x')); },
            [&] { sheet.Name(u"'x'"_qs); },
            [&] { app.Workbooks(1).WorkSheets(u"nope"_qs); },
            [&] { app.Workbooks(3); },
            [&] { app.Workbooks(1).WorkSheets(2); },
            [&] { sheet.Range(sheet.Cells(1, 1), other.Cells(1, 1)); },
            [&] { sheet.Cells(1, 1).ColumnWidth(10); },
            [&] { sheet.Rows(1).Borders(); },
            [&] { app.Visible(true); },
        };
        // Each row runs only its own refused call.
        QVERIFY_THROWS_EXCEPTION(EOleException, calls[which]());
        // The application goes on working and saves what it held.
        sheet.Cells(1, 1, u"ok"_qs);
        const QString path = m_dir.filePath(u"bad-%1.xlsx"_qs.arg(which));
        app.Workbooks(1).SaveAs(path);
        app.Quit();
        const QJsonObject book = qv::test::ReadWorkbook(path);
        // The default name "Sheet1" and the absence of column widths show that no refused rename
        // or width change took effect.
        QCOMPARE(book[u"sheets"].toArray(), QJsonArray{u"Sheet1"_qs});
        QCOMPARE(cellOf(book, u"A1"_qs)[u"value"].toString(), u"ok"_qs);
        QCOMPARE(book[u"widths"].toObject().size(), 0);
    }

    // The sheet is found by name whatever the letter case, and a new
    // workbook becomes the active one.
    void sheetByNameAndActiveWorkbook()
    {
        Excel::Application app = Excel::CreateOleObject(u"Excel.Application"_qs);
        app.WorkBooks().Add().WorkSheets(1).Name(u"List"_qs);
        app.WorkBooks().Add().WorkSheets(1).Name(u"Second"_qs);
        // "LIST" finds the sheet named "List", so the name lookup ignores letter case.
        app.Workbooks(1).WorkSheets(u"LIST"_qs).Cells(1, 1, u"first"_qs);
        // ActiveSheet belongs to the workbook added last, which is the second one.
        app.ActiveSheet().Cells(1, 1, u"second"_qs);
        const QString first = m_dir.filePath(u"first.xlsx"_qs);
        const QString second = m_dir.filePath(u"second.xlsx"_qs);
        app.Workbooks(1).SaveAs(first);
        // ActiveWorkBook is the second workbook here, so "second.xlsx" must hold the "Second"
        // sheet.
        app.ActiveWorkBook().SaveAs(second);
        app.Quit();
        const QJsonObject one = qv::test::ReadWorkbook(first), two = qv::test::ReadWorkbook(second);
        QCOMPARE(one[u"sheets"].toArray(), QJsonArray{u"List"_qs});
        QCOMPARE(cellOf(one, u"A1"_qs)[u"value"].toString(), u"first"_qs);
        QCOMPARE(two[u"sheets"].toArray(), QJsonArray{u"Second"_qs});
        QCOMPARE(cellOf(two, u"A1"_qs)[u"value"].toString(), u"second"_qs);
    }
};

// The tests need no GUI; the QtTest main runs every private slot in order.
QTEST_GUILESS_MAIN(TestExcel)
#include "tst_excel.moc"
