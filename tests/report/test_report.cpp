// The placed-list report: built from its template over a client dataset,
// printed to PDF through the preview seam and read back with poppler's tools.

#include "platform/db/DBClient.h"
#include "platform/report/RMReport.h"
#include "protocol/value.h"
#include "tests/report/pdf_text.h"
#include "tests/support/each_function.h"

#include <QDate>
#include <QPdfWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using qv::protocol::Column;
using qv::protocol::ColumnType;
using qv::protocol::Packet;

namespace {

// Pads the row number to ten digits behind an eight-digit prefix, giving the eighteen digits that
// the LoginID field size and the dataRow pattern expect; row 7 gives "440102200000000007".
QString loginOf(int row) { return QStringLiteral("44010220%1").arg(row, 10, 10, QLatin1Char('0')); }
QString nameOf(int row) { return QStringLiteral("学生%1").arg(row); }
// Pads the id to six digits, so 42 gives "YH000042", which matches the YH plus six digits of the
// dataRow pattern.
QString shakNoOf(int userId) { return QStringLiteral("YH%1").arg(userId, 6, 10, QLatin1Char('0')); }

// Rows in the order the placed list is loaded: descending UserID. Names
// given are taken in order, the rest made up.
std::shared_ptr<const Packet> placedPacket(int rows, const QStringList &names = {})
{
    // The packet has no ShakNo column; the dataset computes that value itself from UserID.
    auto packet = std::make_shared<Packet>();
    packet->columns = {{"UserID", ColumnType::Integer}, {"LoginID", ColumnType::Text},
                       {"UserName", ColumnType::Text}, {"UserType", ColumnType::Text},
                       {"CurState", ColumnType::Text}};
    // UserID counts down while the row counts up: with 3 rows, row 1 gets UserID 3 and row 3 gets
    // UserID 1. LoginID follows the row, so logins ascend as printed. A name missing from the list
    // falls back to nameOf(row).
    for (int row = 1; row <= rows; ++row)
        packet->rows.push_back({rows + 1 - row, loginOf(row).toStdString(),
                                names.value(row - 1, nameOf(row)).toStdString(), std::string("普通"),
                                std::string("已派位")});
    return packet;
}

// The working copy with its calculated lottery number.
struct PlacedList {
    // The dataset's name is given as "UserInfo", the same as the table the placed list comes from.
    TClientDataSet dataSet{QStringLiteral("UserInfo")};

    // Builds the field list first, then the packet is attached and the set opened, so the
    // calculated field exists before any row is read.
    explicit PlacedList(int rows, const QStringList &names = {})
    {
        dataSet.AddField(QStringLiteral("UserID"), TFieldType::ftInteger);
        dataSet.AddField(QStringLiteral("LoginID"), TFieldType::ftString, 18);
        dataSet.AddField(QStringLiteral("UserName"), TFieldType::ftString, 20);
        dataSet.AddField(QStringLiteral("UserType"), TFieldType::ftString, 10);
        dataSet.AddField(QStringLiteral("CurState"), TFieldType::ftString, 10);
        // A calculated field, filled for each record by OnCalcFields rather than stored in the
        // packet.
        dataSet.AddField(QStringLiteral("ShakNo"), TFieldType::ftString, 20, TFieldKind::fkCalculated);
        // Derives ShakNo from the record's own UserID: UserID 1 gives "YH000001".
        dataSet.OnCalcFields = [](TClientDataSet &ds) {
            ds.FieldByName(QStringLiteral("ShakNo"))
                ->SetAsString(shakNoOf(ds.FieldByName(QStringLiteral("UserID"))->AsInteger()));
        };
        dataSet.SetData(placedPacket(rows, names));
        dataSet.Open();
    }
};

// The pages of a PDF as pdftotext lays them out.
QStringList pdfPages(const QString &pdf)
{
    // Splits pdftotext's layout output into pages at form feeds. A trailing form feed would leave
    // one empty last piece, which the next step drops so the count equals the page count.
    QStringList pages = qv::test::PdfText(pdf, {QStringLiteral("-layout")}).split(QLatin1Char('\f'));
    if (!pages.isEmpty() && pages.last().trimmed().isEmpty())
        pages.removeLast();
    return pages;
}

// Trims every line so layout indentation does not matter, and skips blank ones. Indices into the
// result therefore count only printed text, and an empty title line vanishes from it.
QStringList nonBlankLines(const QString &page)
{
    QStringList out;
    for (const QString &line : page.split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            out << line.trimmed();
    return out;
}

// A report over the template and a dataset whose preview prints to a PDF file.
class Printing {
public:
    // Loads the template, points the report at the link and the link at the dataset, which is null
    // in one test. It then installs a static preview hook that writes each print to a new numbered
    // PDF in the temporary folder.
    explicit Printing(TClientDataSet *dataSet)
    {
        report.LoadFromResource();
        report.SetDataset(&link);
        link.setDataSet(dataSet);
        // The hook is static and captures this, so only one Printing should be live at a time; the
        // destructor clears it again.
        TRMReport::PreviewHandler = [this](TRMReport &r) {
            // The counter is bumped before use, so the first print is print1.pdf and each print
            // gets its own file.
            const QString file = dir.filePath(QStringLiteral("print%1.pdf").arg(++prints));
            QPdfWriter writer(file);
            r.PrintTo(writer);
            lastPdf = file;
        };
    }
    // Clears the static hook so that no later report calls into this destroyed object.
    ~Printing() { TRMReport::PreviewHandler = nullptr; }

    // One print as the main window does it: set the title, build, preview.
    QStringList print(const QString &title)
    {
        // Memo1 is the title object; its text is replaced before every build.
        report.FindObject(QStringLiteral("Memo1"))->Memo = title;
        // Dates are taken before and after the build, so a print that crosses midnight still
        // matches one of them.
        before = QDate::currentDate();
        report.ShowReport();
        after = QDate::currentDate();
        // Reads back the file that the hook recorded during ShowReport.
        return pdfPages(lastPdf);
    }

    bool isPrintDate(const QString &text) const
    {
        // Accepts the print date in either bracketing day, formatted as year-month-day with
        // dashes.
        return text == before.toString(QStringLiteral("yyyy-MM-dd")) || text == after.toString(QStringLiteral("yyyy-MM-dd"));
    }

    QTemporaryDir dir;
    TRMDBDataSet link;
    TRMReport report;
    QString lastPdf;
    // Counts hook calls; tests check it to tell whether any PDF was made.
    int prints = 0;
    QDate before, after;
};

// Compared with the heading line split on whitespace, so order and count must both match.
const QStringList headings{QStringLiteral("序号"), QStringLiteral("摇号码"), QStringLiteral("帐号"),
                           QStringLiteral("姓名"), QStringLiteral("派位状态")};

// A data row as pdftotext gives it: number, lottery number, account, name, state.
const QRegularExpression dataRow(QStringLiteral(R"(^(\d+)\s+(YH\d{6})\s+(\d{18})\s+(\S+)\s+(\S+)$)"));

} // namespace

// Each slot builds a fresh dataset and Printing, so the static hook and the report state never
// carry over between tests.
class TestReport : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Checks for pdftotext once up front, so a missing tool gives one clear message instead of
        // a failure in every test.
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty(), "poppler-utils missing");
    }

    // One row gives exactly five text lines: title, print date, headings, the data row and the
    // page footer.
    void oneRow()
    {
        PlacedList list(1);
        Printing printing(&list.dataSet);
        const QStringList pages = printing.print(QStringLiteral("2024年新生派位名单"));
        QCOMPARE(pages.size(), 1);
        const QStringList lines = nonBlankLines(pages[0]);
        QCOMPARE(lines.value(0), QStringLiteral("2024年新生派位名单"));
        QVERIFY(lines.value(1).startsWith(QStringLiteral("打印日期：")));
        // mid(5) drops the five characters of the date label, including its full-width colon,
        // leaving only the date.
        QVERIFY2(printing.isPrintDate(lines.value(1).mid(5)), qPrintable(lines.value(1)));
        QCOMPARE(lines.value(2).split(QRegularExpression(QStringLiteral("\\s+"))), headings);
        const auto row = dataRow.match(lines.value(3));
        QVERIFY2(row.hasMatch(), qPrintable(lines.value(3)));
        QCOMPARE(row.captured(1), QStringLiteral("1"));
        // With a single row UserID is 1, so the lottery number is YH000001.
        QCOMPARE(row.captured(2), shakNoOf(1));
        QCOMPARE(row.captured(3), loginOf(1));
        QCOMPARE(row.captured(4), nameOf(1));
        QCOMPARE(row.captured(5), QStringLiteral("已派位"));
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines.last(), QStringLiteral("第1页，共1页"));
    }

    // Headings on every page, numbers counting on across pages, every page
    // closed by its footer with the right total, the title on the first only.
    void manyRows()
    {
        // One hundred rows must take exactly three pages.
        const int rows = 100;
        PlacedList list(rows);
        Printing printing(&list.dataSet);
        const QStringList pages = printing.print(QStringLiteral("派位名单"));
        QCOMPARE(pages.size(), 3);
        // Row numbers continue across pages; this counter carries over from page to page.
        int expected = 1;
        for (int p = 0; p < pages.size(); ++p) {
            const QStringList lines = nonBlankLines(pages[p]);
            // Only the first page has the title and date lines, so its headings sit two lines
            // further down.
            int first = 0;
            if (p == 0) {
                QCOMPARE(lines.value(0), QStringLiteral("派位名单"));
                QVERIFY(lines.value(1).startsWith(QStringLiteral("打印日期：")));
                first = 2;
            }
            QCOMPARE(lines.value(first).split(QRegularExpression(QStringLiteral("\\s+"))), headings);
            // Stops before the last line, which is the page footer.
            for (int i = first + 1; i < lines.size() - 1; ++i, ++expected) {
                const auto row = dataRow.match(lines[i]);
                QVERIFY2(row.hasMatch(), qPrintable(lines[i]));
                QCOMPARE(row.captured(1).toInt(), expected);
                // The printed row number n comes from UserID rows+1-n: row 1 shows YH000100.
                QCOMPARE(row.captured(2), shakNoOf(rows + 1 - expected));
                QCOMPARE(row.captured(3), loginOf(expected));
            }
            QCOMPARE(lines.last(), QStringLiteral("第%1页，共3页").arg(p + 1));
        }
        // Ending at 101 shows that all 100 rows appeared, each once and in order.
        QCOMPARE(expected, rows + 1);
    }

    // Bands never split; the blank footer strip after the last row moves to a
    // page of its own (under the headings) when the last page is full.
    void pageBreaks_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("pages");
        // Even with no rows, one page is produced with headings and footer.
        QTest::newRow("no rows") << 0 << 1;
        // Per these rows, the first page holds 37 rows. At 36 there is still room for the footer
        // strip; at 37 the strip moves on, giving a second page.
        QTest::newRow("first page with room for the strip") << 36 << 1;
        QTest::newRow("first page full") << 37 << 2;
        // Later pages hold 40 rows each: 37 + 40 = 77 fills the second page.
        QTest::newRow("second page with room for the strip") << 76 << 2;
        QTest::newRow("second page full") << 77 << 3;
        QTest::newRow("third page starts") << 78 << 3;
    }
    void pageBreaks()
    {
        QFETCH(int, rows);
        QFETCH(int, pages);
        PlacedList list(rows);
        Printing printing(&list.dataSet);
        // Builds the pages without previewing, so the hook never runs and no PDF is written.
        printing.report.PrepareReport();
        QCOMPARE(printing.report.PageCount(), pages);
        const auto &last = printing.report.PreparedPages().back().Objects;
        // The last page still carries headings and its footer.
        QVERIFY(std::any_of(last.begin(), last.end(), [](const TRMPreparedObject &o) { return o.Text == QStringLiteral("序号"); }));
        // The footer must be the last object on the last page; arg fills both placeholders, e.g.
        // "第2页，共2页".
        QCOMPARE(last.back().Text, QStringLiteral("第%1页，共%1页").arg(pages));
    }

    // The title line as the server gives it: literal, empty, or holding an
    // expression; the print date line is there in every case.
    void title_data()
    {
        QTest::addColumn<QString>("title");
        // The marker "<date>" means the line must equal the print date.
        QTest::addColumn<QString>("shown"); // "<date>" for the print date, empty for a blank line
        QTest::newRow("plain") << QStringLiteral("城区小学派位") << QStringLiteral("城区小学派位");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("date expression") << QStringLiteral("[_RM_Date]") << QStringLiteral("<date>");
        // Three rows fit on one page, so the total-pages expression yields 1.
        QTest::newRow("expression inside text") << QStringLiteral("第[_RM_TotalPages]页名单")
                                               << QStringLiteral("第1页名单");
        QTest::newRow("unclosed bracket") << QStringLiteral("名单[2024") << QStringLiteral("名单[2024");
        // A bracketed part that is no expression prints as written.
        QTest::newRow("bracketed word") << QStringLiteral("2024年[一]批派位名单")
                                        << QStringLiteral("2024年[一]批派位名单");
        QTest::newRow("bracketed word and expression") << QStringLiteral("[第二批]共[_RM_TotalPages]页")
                                                       << QStringLiteral("[第二批]共1页");
        // Only the inner bracket pair is an expression; the outer pair prints as written around
        // its value.
        QTest::newRow("expression inside brackets") << QStringLiteral("[[_RM_TotalPages]]")
                                                    << QStringLiteral("[1]");
        QTest::newRow("other data source") << QStringLiteral("[Other.\"ShakNo\"]")
                                           << QStringLiteral("[Other.\"ShakNo\"]");
        QTest::newRow("empty brackets") << QStringLiteral("名单[]") << QStringLiteral("名单[]");
    }
    void title()
    {
        QFETCH(QString, title);
        QFETCH(QString, shown);
        PlacedList list(3);
        Printing printing(&list.dataSet);
        const QStringList lines = nonBlankLines(printing.print(title).value(0));
        // An empty title leaves a blank line, which nonBlankLines drops, so the date line moves up
        // to index 0.
        const int dateLine = shown.isEmpty() ? 0 : 1;
        if (shown == QLatin1String("<date>"))
            QVERIFY2(printing.isPrintDate(lines.value(0)), qPrintable(lines.value(0)));
        else if (!shown.isEmpty())
            QCOMPARE(lines.value(0), shown);
        QVERIFY2(lines.value(dateLine).startsWith(QStringLiteral("打印日期：")), qPrintable(lines.value(dateLine)));
        QVERIFY(printing.isPrintDate(lines.value(dateLine).mid(5)));
        QCOMPARE(lines.value(dateLine + 1).split(QRegularExpression(QStringLiteral("\\s+"))), headings);
    }

    // FormatSettings is process-wide, so it is saved before the change and restored right after
    // the print.
    void printDateFollowsTheProcessFormat()
    {
        PlacedList list(1);
        Printing printing(&list.dataSet);
        // "/" in the pattern stands for the process's date separator.
        const TFormatSettings saved = FormatSettings;
        // With this short date format, [_RM_Date] should print as e.g. "2024/03/05" rather than
        // with dashes.
        FormatSettings.ShortDateFormat = QStringLiteral("yyyy/MM/dd");
        FormatSettings.DateSeparator = QLatin1Char('/');
        const QStringList lines = nonBlankLines(printing.print(QStringLiteral("[_RM_Date]")).value(0));
        FormatSettings = saved;
        QVERIFY2(lines.value(0) == printing.before.toString(QStringLiteral("yyyy/MM/dd"))
                     || lines.value(0) == printing.after.toString(QStringLiteral("yyyy/MM/dd")),
                 qPrintable(lines.value(0)));
    }

    // The title object keeps its text between prints; each print replaces it.
    void secondPrintShowsTheNewTitle()
    {
        PlacedList list(2);
        Printing printing(&list.dataSet);
        // Two prints on the same Printing must give two files, the second free of the first title.
        QCOMPARE(nonBlankLines(printing.print(QStringLiteral("第一次标题")).value(0)).value(0),
                 QStringLiteral("第一次标题"));
        const QString second = printing.print(QStringLiteral("第二次标题")).value(0);
        QCOMPARE(nonBlankLines(second).value(0), QStringLiteral("第二次标题"));
        QVERIFY(!second.contains(QStringLiteral("第一次标题")));
        // Exactly one hook call per print.
        QCOMPARE(printing.prints, 2);
    }

    // Every text is set in the Ming face that stands in for "宋体", never a
    // Japanese or sans face and never a box.
    void chineseInTheMingFace()
    {
        PlacedList list(1);
        Printing printing(&list.dataSet);
        printing.print(QStringLiteral("派位名单"));
        // Runs pdffonts on the file; mid(2) skips its two header lines, leaving one line per
        // embedded font.
        const QStringList fonts = qv::test::RunTool(QStringLiteral("pdffonts"), {printing.lastPdf}).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(2);
        QVERIFY(!fonts.isEmpty());
        for (const QString &font : fonts)
            QVERIFY2(font.contains(QStringLiteral("UMing")), qPrintable(font));
    }

    // The PDF's text layer holds the printed ideographs themselves, not the
    // look-alike radicals (U+2E80 to U+2FDF) that some fonts draw with the
    // same glyph: a search for a name finds it.
    void pdfTextHoldsTheIdeographs()
    {
        // Three given names replace the made-up ones for the three rows.
        PlacedList list(3, {QStringLiteral("黄佑"), QStringLiteral("高萱子"), QStringLiteral("一页子")});
        Printing printing(&list.dataSet);
        const QString text = printing.print(QStringLiteral("第一批")).join(QLatin1Char('\f'));
        for (const QString &word : {QStringLiteral("黄佑"), QStringLiteral("高萱子"), QStringLiteral("一页子"),
                                    QStringLiteral("第一批"), QStringLiteral("第1页，共1页")})
            QVERIFY2(text.contains(word), qPrintable(word + QStringLiteral(" not in:\n") + text));
        // Checks every character of the text layer, page separators included, against the radical
        // ranges.
        for (const QChar c : text)
            QVERIFY2(c.unicode() < 0x2E80 || c.unicode() > 0x2FDF,
                     qPrintable(QStringLiteral("radical U+%1 in the text").arg(c.unicode(), 4, 16)));
    }

    // Where texts land on the paper (mm): content centred between the 15 mm
    // margins, headings at the top of every page, page footer at the bottom.
    void geometry_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("word");
        QTest::addColumn<bool>("leftAligned"); // else centred
        QTest::addColumn<double>("x");         // left edge or centre
        QTest::addColumn<double>("y");         // centre
        // left works out to 15.0415 mm; gap is added to every object's offset below.
        const double left = 15 + (180 - 179.917) / 2, gap = 0.529;
        // 15 + 13.758 + (0.529 + 6.35) / 2 gives 32.1975 mm, the text centre of the heading line
        // on the first page.
        const double headerTextY1 = 15 + 13.758 + (gap + 6.35) / 2;
        QTest::newRow("title") << 1 << QStringLiteral("派位名单") << false
                               << left + (179.917 + gap) / 2 << 15 + 0.265 + (gap + 6.35) / 2;
        QTest::newRow("print date") << 1 << QStringLiteral("打印日期：") << true
                                    << left + 140.494 + gap << 15 + 7.144 + (gap + 6.35) / 2;
        QTest::newRow("heading, first page") << 1 << QStringLiteral("序号") << false
                                             << left + (0.529 + gap + 16.404) / 2 << headerTextY1;
        QTest::newRow("heading, second page") << 2 << QStringLiteral("派位状态") << false
                                              << left + (140.759 + gap + 179.124) / 2 << 15 + (gap + 6.35) / 2;
        QTest::newRow("first row") << 1 << QStringLiteral("学生1") << false
                                   << left + (102.394 + gap + 140.759) / 2 << headerTextY1 + 6.35;
        QTest::newRow("page footer") << 2 << QStringLiteral("第2页，共2页") << false
                                     << left + (81.492 + gap + 81.492 + 23.283) / 2 << 297 - 15 - 6.35 + (gap + 6.35) / 2;
    }
    void geometry()
    {
        QFETCH(int, page);
        QFETCH(QString, word);
        QFETCH(bool, leftAligned);
        QFETCH(double, x);
        QFETCH(double, y);
        // Fifty rows lie between 37 and 76, so the report has two pages and the second-page cases
        // exist.
        PlacedList list(50);
        Printing printing(&list.dataSet);
        printing.print(QStringLiteral("派位名单"));
        // With -bbox, pdftotext outputs each word with its box in points; -f and -l limit it to
        // the one page.
        const QString html = qv::test::PdfText(printing.lastPdf, {QStringLiteral("-bbox"), QStringLiteral("-f"),
                                                                  QString::number(page), QStringLiteral("-l"),
                                                                  QString::number(page)});
        const QRegularExpression box(QStringLiteral(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re"));
        const double mmPerPt = 25.4 / 72;
        bool found = false;
        for (const auto &m : box.globalMatch(html)) {
            const QString text = m.captured(5);
            // A label ending in a full-width colon is accepted as a word prefix, because the date
            // follows it in the same word.
            if (text != word && !(word.endsWith(QStringLiteral("：")) && text.startsWith(word)))
                continue;
            found = true;
            // Converts points to millimetres at 25.4/72, about 0.3528 mm per point.
            const double xMin = m.captured(1).toDouble() * mmPerPt, xMax = m.captured(3).toDouble() * mmPerPt;
            const double yMid = (m.captured(2).toDouble() + m.captured(4).toDouble()) / 2 * mmPerPt;
            const double xAt = leftAligned ? xMin : (xMin + xMax) / 2;
            // x must lie within 0.5 mm and y within 0.8 mm of the expected centre or edge.
            QVERIFY2(qAbs(xAt - x) < 0.5, qPrintable(QStringLiteral("x %1 mm, expected %2").arg(xAt).arg(x)));
            QVERIFY2(qAbs(yMid - y) < 0.8, qPrintable(QStringLiteral("y %1 mm, expected %2").arg(yMid).arg(y)));
            // Only the first matching word is checked.
            break;
        }
        QVERIFY2(found, qPrintable(word));
    }

    // Faults of the template texts or of the data link stop the build with a
    // message that names the culprit.
    void buildErrors_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("linked");
        QTest::addColumn<bool>("open");
        QTest::addColumn<QString>("message");
        // Memo22's text is replaced with a field expression that the build must resolve against
        // the linked dataset.
        QTest::newRow("unknown field") << "Memo22" << "[RMDBDataSet1.\"Nope\"]" << true << true << "Field 'Nope' not found";
        QTest::newRow("link without dataset") << "Memo22" << "[RMDBDataSet1.\"ShakNo\"]" << false << true
                                              << "报表没有数据来源，无法填写[RMDBDataSet1.\"ShakNo\"]";
        QTest::newRow("closed dataset") << "Memo22" << "[RMDBDataSet1.\"ShakNo\"]" << true << false
                                        << "数据没有载入，无法进行这项操作。请重新启动本程序并登录";
    }
    void buildErrors()
    {
        QFETCH(QString, object);
        QFETCH(QString, text);
        QFETCH(bool, linked);
        QFETCH(bool, open);
        QFETCH(QString, message);
        PlacedList list(3);
        // Closing before the report is linked tests a link to a dataset that is not open.
        if (!open)
            list.dataSet.Close();
        // Without a link the Printing passes null, so the report has no data source.
        Printing printing(linked ? &list.dataSet : nullptr);
        printing.report.FindObject(object)->Memo = text;
        try {
            printing.report.ShowReport();
            QFAIL("the build went through");
        } catch (const Exception &e) {
            QVERIFY2(e.Message().contains(message), qPrintable(e.Message()));
        }
        // A failed build must not reach the preview hook, so no PDF is written.
        QCOMPARE(printing.prints, 0);
    }

    // A print that cannot begin (here: a file in a folder that does not
    // exist) says so and what to check, without naming the component.
    void printThatCannotBegin()
    {
        PlacedList list(3);
        Printing printing(&list.dataSet);
        // Replaces the hook set by Printing; its destructor still clears it at the end of the
        // test.
        TRMReport::PreviewHandler = [&](TRMReport &r) {
            // The folder does not exist inside the temporary directory, so the writer cannot open
            // its file.
            QPdfWriter writer(printing.dir.filePath(QStringLiteral("没有这个文件夹/名单.pdf")));
            r.PrintTo(writer);
        };
        try {
            printing.report.ShowReport();
            QFAIL("the print went through");
        } catch (const Exception &e) {
            // The whole message is compared, not just a part of it.
            QCOMPARE(e.Message(),
                     QStringLiteral("无法开始打印。请检查打印机是否可用；打印到文件时，请检查所选的文件夹能否写入"));
        }
    }

    void templateErrors_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("message");
        // The name passed to LoadFromJson appears in the message.
        QTest::newRow("not JSON") << QByteArray("{") << "报表模板“test”格式有误";
        QTest::newRow("no page") << QByteArray(R"({"bands": []})") << "报表模板有误（report.page must be an object）";
        const QByteArray page = R"("page": {"paperWidth": 210, "paperHeight": 297,
                                   "margins": {"left": 15, "top": 15, "right": 15, "bottom": 15}})";
        QTest::newRow("unknown band kind")
            << (QByteArray("{") + page + R"(, "bands": [{"name": "B", "type": "group", "top": 0, "width": 10, "height": 5}]})")
            << "bands[0].type has the unknown value \"group\"";
        QTest::newRow("object without font")
            << (QByteArray("{") + page + R"(, "bands": [{"name": "B", "type": "masterData", "top": 0, "width": 10, "height": 5,
                  "objects": [{"name": "M", "left": 0, "top": 0, "width": 5, "height": 5}]}]})")
            << "B.objects[0].font must be an object";
        QTest::newRow("two master bands")
            << (QByteArray("{") + page + R"(, "bands": [{"name": "A", "type": "masterData", "top": 0, "width": 10, "height": 5},
                                                     {"name": "B", "type": "masterData", "top": 9, "width": 10, "height": 5}]})")
            << "报表模板有误（A和B是同一种栏）";
    }
    void templateErrors()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, message);
        // A separate report, loaded from the resource first so that a refused template has
        // something to leave in place.
        TRMReport report;
        report.LoadFromResource();
        try {
            report.LoadFromJson(json, QStringLiteral("test"));
            QFAIL("the template was taken");
        } catch (const ERMReportError &e) {
            QVERIFY2(e.Message().contains(message), qPrintable(e.Message()));
        }
        // A refused template leaves the loaded one in place.
        QVERIFY(report.FindObject(QStringLiteral("Memo26")));
    }
};

QV_TEST_EACH_FUNCTION_MAIN(TestReport, QTEST_MAIN_SETUP())
#include "test_report.moc"
