// Exporting and printing the placed list from the main window, read back
// with independent readers: the workbook with openpyxl, the report with
// pdftotext.

#include "tests/support/read_workbook.h"
#include "tests/support/signed_in_client.h"
#include "platform/excel/Excel.h"
#include "platform/report/RMReport.h"
#include "tests/report/pdf_text.h"

#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QtTest>

using qv::test::ServerOptions;
using qv::test::ServerProcess;

namespace {

// Places the given applicants on the server, then reloads the lists.
void place(ServerProcess &server, SignedInClient &client, const std::string &ids)
{
    server.exec("update UserInfo set CurState='获得派位' where UserID in (" + ids + ")");
    client.form->FormShow();
}

// Renders the report to a PDF instead of showing the preview.
struct PreviewToPdf {
    QString path;
    int shown = 0;
    explicit PreviewToPdf(const QString &file) : path(file)
    {
        // The handler captures this, so it is cleared in the destructor before the object goes;
        // while set, every report preview is written to path instead of being shown.
        TRMReport::PreviewHandler = [this](TRMReport &report) {
            ++shown;
            // QVERIFY inside the lambda only returns from the handler on failure, so the PDF is
            // then not written and later text checks fail too.
            QVERIFY(DM->UserInfo->Active()); // the copy stays open while the preview runs
            QPdfWriter writer(path);
            // Each print writes to the same path, so a second print overwrites the first PDF.
            report.PrintTo(writer);
        };
    }
    // Restores the default preview so later tests see the normal behaviour.
    ~PreviewToPdf() { TRMReport::PreviewHandler = nullptr; }
};

} // namespace

class TestExportPrint : public QObject {
    Q_OBJECT
private slots:
    // Clears queued dialog answers and the shown count before each test slot.
    void init() { TSaveDialog::Reset(); }
    // Drops any spreadsheet factory a slot installed, such as the throwing one in exportRefusals,
    // so later slots start Excel normally.
    void cleanup() { Excel::SetApplicationFactory({}); }

    void exportWritesTheWorkbook_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("saved"); // the spreadsheet program adds ".xlsx" to a bare name
        QTest::addColumn<QString>("ids");
        QTest::newRow("one, default name with .xlsx") << "获得派位名单.xlsx" << "获得派位名单.xlsx" << "12";
        QTest::newRow("several, default name as preset") << "获得派位名单" << "获得派位名单.xlsx" << "12,5,30";
        QTest::newRow("one, .xls kept") << "名单.xls" << "名单.xls" << "12";
    }
    void exportWritesTheWorkbook()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, saved);
        QFETCH(QString, ids);
        // Thirty applicants so that user ID 30 exists for the three-ID row.
        ServerProcess server(ServerOptions{.applicants = 30});
        SignedInClient client(server);
        place(server, client, ids.toStdString());
        QTemporaryDir dir;
        const QString path = dir.filePath(fileName);
        TSaveDialog::SetNextAnswer(path);
        client.form->BitBtn221->click();

        // The dialog keeps the path as chosen; in the bare-name row it lacks ".xlsx" while the
        // file on disk has it.
        QCOMPARE(client.form->SaveDialog.FileName, path);
        // Exactly one file in the folder, so no temporary or second file is left beside the
        // workbook.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{saved});
        const QJsonObject book = qv::test::ReadWorkbook(dir.filePath(saved));
        QCOMPARE(book[QStringLiteral("sheets")].toArray().first().toString(), QStringLiteral("获得派位名单"));
        const int n = int(ids.split(',').size());
        // One header row plus one row per placed applicant: "12,5,30" gives n = 3 and maxRow 4.
        QCOMPARE(book[QStringLiteral("maxRow")].toInt(), n + 1);
        QCOMPARE(qv::test::CellText(book, "A1"), QStringLiteral("摇号码"));
        QCOMPARE(qv::test::CellText(book, "D1"), QStringLiteral("派位状态"));
        QCOMPARE(qv::test::CellText(book, "B1", "align"), QStringLiteral("center"));
        // Rows in the placed list's order: highest user ID first; numbers stay text.
        QCOMPARE(qv::test::CellText(book, "A2"), n == 1 ? QStringLiteral("00012") : QStringLiteral("00030"));
        QCOMPARE(qv::test::CellText(book, "A2", "type"), QStringLiteral("s"));
        QCOMPARE(qv::test::CellText(book, "D2"), QStringLiteral("获得派位"));
        if (n == 3) {
            // With IDs 12, 5 and 30 the descending order puts 00030 in row 2, 00012 in row 3 and
            // 00005 in row 4.
            QCOMPARE(qv::test::CellText(book, "A4"), QStringLiteral("00005"));
            // Row 3 is applicant 12, so B3 must hold that applicant's LoginID exactly as the
            // server stores it.
            QCOMPARE(qv::test::CellText(book, "B3"), QString::fromStdString(server.scalar("select LoginID from UserInfo where UserID=12")));
            QCOMPARE(qv::test::CellText(book, "B3", "type"), QStringLiteral("s")); // 18 digits, never a number
        }
        // The last data row's status cell, for example D4 when three applicants are placed.
        const QString lastRef = QStringLiteral("D%1").arg(n + 1);
        const QJsonArray borders = book[QStringLiteral("cells")].toObject()[lastRef].toObject()[QStringLiteral("borders")].toArray();
        for (const auto &b : borders)
            QCOMPARE(b.toString(), QStringLiteral("thin"));
        QCOMPARE(book[QStringLiteral("widths")].toObject()[QStringLiteral("B")].toDouble(), 20.5703125);

        const auto &history = MessageBoxes::History();
        // Only the completion box is shown, so no warning or error came up during the export.
        QCOMPARE(history.size(), size_t(1));
        QCOMPARE(history[0].text, QStringLiteral("导出获得派位名单完毕！"));
        QCOMPARE(history[0].caption, QStringLiteral("提示"));
        // The export closes the UserInfo dataset once it is done.
        QVERIFY(!DM->UserInfo->Active());
    }

    void exportRefusals()
    {
        ServerProcess server(ServerOptions{.applicants = 5});
        SignedInClient client(server);
        // An empty placed list: the warning, no dialog.
        client.form->BitBtn221->click();
        QCOMPARE(MessageBoxes::History().back().text, QStringLiteral("当前记录为空，不能导出！"));
        QCOMPARE(MessageBoxes::History().back().caption, QStringLiteral("警告"));
        // The warning comes before the save dialog, so the dialog is never shown.
        QCOMPARE(TSaveDialog::TimesShown(), 0);

        place(server, client, "4");
        // The dialog cancelled: Excel is not started.
        bool started = false;
        // Records whether the export tried to start the spreadsheet program, and makes any such
        // attempt fail.
        Excel::SetApplicationFactory([&]() -> Excel::Application {
            started = true;
            throw std::runtime_error("no spreadsheet application");
        });
        MessageBoxes::Reset();
        // Any box shown from here on is answered OK.
        MessageBoxes::SetDefaultAnswer(mrOk);
        // No answer queued stands for the user cancelling the dialog.
        TSaveDialog::SetNextAnswer(std::nullopt);
        client.form->BitBtn221->click();
        // Cancelling returns before the factory is called, and no box is shown.
        QVERIFY(!started);
        QVERIFY(MessageBoxes::History().empty());

        // Excel cannot be started: the error box, no file.
        QTemporaryDir dir;
        TSaveDialog::SetNextAnswer(dir.filePath(QStringLiteral("x.xlsx")));
        // This time a file is chosen, so the factory is reached and throws.
        client.form->BitBtn221->click();
        QVERIFY(started);
        QCOMPARE(MessageBoxes::History().back().text, QStringLiteral("本计算机的MS Excel软件没有安装或安装不正确！"));
        QCOMPARE(MessageBoxes::History().back().caption, QStringLiteral("错误"));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("x.xlsx"))));
    }

    void failedSaveStillQuitsAndReports()
    {
        ServerProcess server(ServerOptions{.applicants = 5});
        SignedInClient client(server);
        place(server, client, "4");
        // The folder does not exist, so saving the workbook fails after the spreadsheet program
        // has started.
        TSaveDialog::SetNextAnswer(QStringLiteral("/nonexistent-folder/名单.xlsx"));
        client.form->BitBtn221->click();
        const auto &history = MessageBoxes::History();
        // The error goes to the default handler, whose box carries the program title as caption
        // and names the target path.
        QCOMPARE(history.size(), size_t(1)); // the default handler's box, no completion message
        QCOMPARE(history[0].caption, QStringLiteral("Qorvane招生摇号系统客户端V1.5"));
        QVERIFY2(history[0].text.contains(QStringLiteral("/nonexistent-folder/名单.xlsx")), qPrintable(history[0].text));
        // The dataset is closed on the failure path as well.
        QVERIFY(!DM->UserInfo->Active());
    }

    // The workbook is first written in the temporary folder: one that cannot
    // be written fails the save with what is wrong and what to do, and never
    // blames a missing spreadsheet program.
    void unwritableTemporaryFolder_data()
    {
        QTest::addColumn<bool>("aFile"); // a file in the folder's place, else no folder at all
        QTest::addColumn<QString>("problem");
        QTest::newRow("no such folder") << false << QStringLiteral("但文件夹“%1”不存在。请先建立该文件夹");
        QTest::newRow("a file in its place") << true
                                             << QStringLiteral("但“%1”是一个文件，不是文件夹。请移走或改名这个文件");
    }
    void unwritableTemporaryFolder()
    {
        QFETCH(bool, aFile);
        QFETCH(QString, problem);
        ServerProcess server(ServerOptions{.applicants = 5});
        SignedInClient client(server);
        place(server, client, "4");
        QTemporaryDir dir;
        // The folder name is created only as a regular file in the aFile row; otherwise nothing
        // exists at that path.
        const QString tempFolder = dir.filePath(QStringLiteral("临时"));
        if (aFile) {
            QFile file(tempFolder);
            // Opening for writing creates an empty file, which QFile closes when it leaves this
            // scope.
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // qgetenv gives a null array when TMPDIR is unset, which the guard uses to unset it again
        // instead of leaving it empty.
        const QByteArray savedTmpDir = qgetenv("TMPDIR");
        // The export's temporary folder is taken from TMPDIR, as the expected message naming
        // tempFolder shows.
        qputenv("TMPDIR", QFile::encodeName(tempFolder));
        const auto restore = qScopeGuard([&] {
            savedTmpDir.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", savedTmpDir);
        });
        const QString target = dir.filePath(QStringLiteral("名单.xlsx"));
        TSaveDialog::SetNextAnswer(target);

        client.form->BitBtn221->click();

        const auto &history = MessageBoxes::History();
        QCOMPARE(history.size(), size_t(1)); // the default handler's box, no completion message
        QCOMPARE(history[0].caption, QStringLiteral("Qorvane招生摇号系统客户端V1.5"));
        // problem has one %1, filled with the temporary folder's path, between the fixed opening
        // and closing text.
        QCOMPARE(history[0].text, QStringLiteral("无法保存工作簿：工作簿要先在临时文件夹中写成，") + problem.arg(tempFolder)
                                      + QStringLiteral("，然后再保存一次."));
        QVERIFY(!QFile::exists(target));
        // Hidden files are listed too, so a hidden partial workbook would also fail the check; in
        // the file row only the blocking file remains.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 aFile ? QStringList{QStringLiteral("临时")} : QStringList{}); // no partial file left
    }

    void printShowsThePlacedListUnderTheTitle()
    {
        ServerProcess server(ServerOptions{.applicants = 30});
        SignedInClient client(server);
        QTemporaryDir dir;
        PreviewToPdf preview(dir.filePath(QStringLiteral("list.pdf")));

        // Nothing is placed yet, so printing stops at the warning and the handler is never called.
        client.form->BitBtn222->click();
        QCOMPARE(MessageBoxes::History().back().text, QStringLiteral("当前记录为空，不能打印！"));
        QCOMPARE(preview.shown, 0);

        place(server, client, "12,5");
        // The print title is kept on the server in SystemSet under PrintTitle.
        server.exec("update SystemSet set StartValue='2026年新生派位名单' where SetName='PrintTitle'");
        client.form->BitBtn222->click();
        QCOMPARE(preview.shown, 1);
        // The handler saw the dataset open, and it is closed after the handler returns.
        QVERIFY(!DM->UserInfo->Active()); // closed once the preview closed
        QString text = qv::test::PdfText(preview.path, {});
        QVERIFY2(text.contains(QStringLiteral("2026年新生派位名单")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("00012")) && text.contains(QStringLiteral("00005")));
        // Applicant 12 is listed before 5, the same descending order as the export.
        QVERIFY(text.indexOf(QStringLiteral("00012")) < text.indexOf(QStringLiteral("00005")));
        QVERIFY(text.contains(QStringLiteral("第1页，共1页")));
        QVERIFY(text.contains(QStringLiteral("打印日期：") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))));

        // The title is read anew at every print.
        server.exec("update SystemSet set StartValue='补录名单' where SetName='PrintTitle'");
        client.form->BitBtn222->click();
        // The second print overwrote list.pdf, so only the new title can be in it.
        text = qv::test::PdfText(preview.path, {});
        QVERIFY(text.contains(QStringLiteral("补录名单")));
        QVERIFY(!text.contains(QStringLiteral("2026年新生派位名单")));
    }

    void printFailsWhenTheServerIsGone()
    {
        ServerProcess server(ServerOptions{.applicants = 5});
        SignedInClient client(server);
        place(server, client, "4");
        QTemporaryDir dir;
        PreviewToPdf preview(dir.filePath(QStringLiteral("list.pdf")));
        // Killing the server before the click makes the report's data load fail.
        server.kill();
        client.form->BitBtn222->click();
        // The failure comes before the preview, so no PDF is written.
        QCOMPARE(preview.shown, 0);
        QCOMPARE(MessageBoxes::History().back().caption, QStringLiteral("Qorvane招生摇号系统客户端V1.5"));
        QVERIFY(DM->UserInfo->Active()); // left open until its next load
    }
};

// Creates the Qt application object and runs every private slot, each data row once.
QTEST_MAIN(TestExportPrint)
#include "test_export_print.moc"
