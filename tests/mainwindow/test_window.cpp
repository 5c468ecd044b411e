// The main window's real widgets against a real server: where the columns,
// bars and buttons stand after a resize, and names that go beyond the
// designed field widths shown whole in the lists, the workbook and the
// printed list.

#include "tests/support/read_workbook.h"
#include "tests/support/signed_in_client.h"
#include "platform/excel/Excel.h"
#include "platform/report/RMReport.h"
#include "tests/report/pdf_text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using qv::test::ServerOptions;
using qv::test::ServerProcess;

namespace {

QRect inForm(const QWidget *widget, const QWidget *form)
{
    return QRect(widget->mapTo(form, QPoint(0, 0)), widget->size());
}

// Horizontal extent in points of the words of a PDF (pdftotext -bbox) that
// are parts of the given text, two characters or more, over every such word.
std::pair<double, double> wordsExtent(const QString &pdf, const QString &text)
{
    const QString html = qv::test::RunTool(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), pdf, QStringLiteral("-")});
    static const QRegularExpression word(QStringLiteral("<word xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\" "
                                                        "yMax=\"[0-9.]+\">([^<]*)</word>"));
    double left = 1e9, right = -1e9;
    for (const auto &m : word.globalMatch(html)) {
        const QString found = m.captured(3);
        if (found.size() < 2 || !text.contains(found))
            continue;
        left = std::min(left, m.captured(1).toDouble());
        right = std::max(right, m.captured(2).toDouble());
    }
    return {left, right};
}

// A column of the printed list, from the left margin in millimetres, in
// points on the page: the 15 mm margin and the band centred between the
// margins (179.917 mm of 180).
std::pair<double, double> printedColumn(double fromMm, double toMm)
{
    const double left = 15 + (180 - 179.917) / 2;
    return {(left + fromMm) * 72 / 25.4, (left + toMm) * 72 / 25.4};
}

// Row of a grid's model whose lottery number is the given one; -1 if none.
int rowOf(const QAbstractItemModel &model, const QString &shakNo)
{
    for (int row = 0; row < model.rowCount(); ++row)
        if (model.index(row, 0).data().toString() == shakNo)
            return row;
    return -1;
}

} // namespace

class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void init() { TSaveDialog::Reset(); }

    // The real panels and buttons after the window has been resized: three
    // columns side by side, each bar's buttons a centred group with gaps of
    // 17, and the record counts level with the lower bar.
    void geometryAfterResize_data()
    {
        QTest::addColumn<QSize>("client");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("middle");
        QTest::addColumn<int>("firstButton"); // left of the first button in its bar
        QTest::newRow("designed 1007") << QSize(1007, 474) << 323 << 361 << 42;
        QTest::newRow("even 1600") << QSize(1600, 900) << 620 << 360 << 42;
        QTest::newRow("odd 1201") << QSize(1201, 700) << 420 << 361 << 42;
        QTest::newRow("narrower than the middle") << QSize(359, 500) << 0 << 359 << 41;
    }
    void geometryAfterResize()
    {
        QFETCH(QSize, client);
        QFETCH(int, side);
        QFETCH(int, middle);
        QFETCH(int, firstButton);
        ServerProcess server(ServerOptions{.applicants = 3});
        SignedInClient signedIn(server);
        TMainForm &form = *signedIn.form;
        form.Label1->setText(QStringLiteral("00008\n00006\n00007"));
        form.Label1->adjustSize();
        form.resize(QSize(800, 300) == client ? QSize(900, 300) : QSize(800, 300));
        QCoreApplication::processEvents();
        form.resize(client);
        QTRY_COMPARE(form.size(), client);
        QCoreApplication::processEvents();

        const int h = client.height();
        QCOMPARE(form.Panel1->geometry(), QRect(0, 0, side, h));
        QCOMPARE(form.Panel2->geometry(), QRect(side, 0, middle, h));
        QCOMPARE(form.Panel3->geometry(), QRect(side + middle, 0, side, h));

        // Both bars of the middle column, 42 high, the lower one at the very bottom.
        QCOMPARE(form.Panel21->height(), 42);
        QCOMPARE(form.Panel22->height(), 42);
        QCOMPARE(inForm(form.Panel22, &form).bottom(), h - 2); // inside the raised edge
        QCOMPARE(inForm(form.Panel21, &form).bottom() + 1, inForm(form.Panel22, &form).top());
        const std::pair<QFrame *, std::array<QPushButton *, 3>> bars[] = {
            {form.Panel21, {form.BitBtn211, form.BitBtn212, form.BitBtn213}},
            {form.Panel22, {form.BitBtn221, form.BitBtn222, form.BitBtn223}}};
        for (const auto &[bar, buttons] : bars) {
            for (int i = 0; i < 3; ++i) {
                QCOMPARE(buttons[i]->parentWidget(), bar);
                QCOMPARE(buttons[i]->geometry(), QRect(firstButton + 97 * i, 5, 80, 28));
            }
        }

        // The record counts share the lower bar's bottom edge.
        if (side > 0) {
            QCOMPARE(inForm(form.Panel12, &form).bottom(), inForm(form.Panel22, &form).bottom());
            QCOMPARE(inForm(form.Panel32, &form).bottom(), inForm(form.Panel22, &form).bottom());
            QCOMPARE(form.Panel12->height(), 42);
        }

        // The number display stays centred in its panel.
        const QSize panel = form.Panel20->size(), label = form.Label1->size();
        QCOMPARE(form.Label1->pos(), QPoint((panel.width() - label.width()) / 2, (panel.height() - label.height()) / 2));
    }

    // Names and accounts longer than the designed widths (ten and eighteen
    // bytes) are whole everywhere the lists go; a printed text wider than its
    // column is printed smaller, inside the column.
    void longNamesStayWhole()
    {
        const QString sixCharacters = QStringLiteral("欧阳小明子丁");
        const QString longName = QStringLiteral("阿卜杜热合曼·买买提艾力江");
        const QString minorityName = QStringLiteral("阿依古丽·买买提明");
        const QString longAccount = QStringLiteral("440102201201011234-school-2024-x");
        ServerProcess server(ServerOptions{.applicants = 3});
        server.exec("insert into UserInfo(UserID,LoginID,UserName,UserPwd,UserType,CurState,RegSchoolID) values "
                    "(1234,'" + longAccount.toStdString() + "','" + sixCharacters.toStdString()
                    + "','x','普通帐户','获得派位',1),"
                      "(1233,'L1233','" + longName.toStdString() + "','x','普通帐户','获得派位',1),"
                      "(12345,'zhang.san.2012.school-account','" + minorityName.toStdString()
                    + "','x','普通帐户','审核通过',1)");
        SignedInClient client(server);
        TMainForm &form = *client.form;

        // The grids: the models give the whole texts; a column too narrow on
        // screen ends its text with "…" rather than cutting it silently.
        const QAbstractItemModel &waiting = *form.DBGridEh1->model();
        const int w = rowOf(waiting, QStringLiteral("12345"));
        QVERIFY(w >= 0);
        QCOMPARE(waiting.index(w, 1).data().toString(), QStringLiteral("zhang.san.2012.school-account"));
        QCOMPARE(waiting.index(w, 2).data().toString(), minorityName);
        const QAbstractItemModel &placed = *form.DBGridEh2->model();
        QCOMPARE(placed.rowCount(), 2);
        QCOMPARE(placed.index(0, 0).data().toString(), QStringLiteral("01234"));
        QCOMPARE(placed.index(0, 1).data().toString(), longAccount);
        QCOMPARE(placed.index(0, 2).data().toString(), sixCharacters);
        QCOMPARE(placed.index(1, 2).data().toString(), longName);
        QCOMPARE(form.DBGridEh2->textElideMode(), Qt::ElideRight);

        // The workbook.
        QTemporaryDir dir;
        const QString book = dir.filePath(QStringLiteral("名单.xlsx"));
        TSaveDialog::SetNextAnswer(book);
        form.BitBtn221->click();
        QCOMPARE(MessageBoxes::History().back().text, QStringLiteral("导出获得派位名单完毕！"));
        const QJsonObject sheet = qv::test::ReadWorkbook(book);
        QCOMPARE(qv::test::CellText(sheet, "A2"), QStringLiteral("01234"));
        QCOMPARE(qv::test::CellText(sheet, "B2"), longAccount);
        QCOMPARE(qv::test::CellText(sheet, "C2"), sixCharacters);
        QCOMPARE(qv::test::CellText(sheet, "C3"), longName);

        // The printed list: every text whole and inside its column.
        const QString pdf = dir.filePath(QStringLiteral("list.pdf"));
        int previews = 0;
        TRMReport::PreviewHandler = [&](TRMReport &report) {
            ++previews;
            QPdfWriter writer(pdf);
            report.PrintTo(writer);
        };
        form.BitBtn222->click();
        TRMReport::PreviewHandler = nullptr;
        QCOMPARE(previews, 1);
        const QString text = qv::test::PdfText(pdf, {});
        for (const QString &whole : {sixCharacters, longName, longAccount})
            QVERIFY2(text.contains(whole), qPrintable(text));
        const struct {
            QString text;
            std::pair<double, double> column;
        } printed[] = {{longName, printedColumn(102.394, 140.759)}, {longAccount, printedColumn(54.769, 102.394)}};
        for (const auto &[whole, column] : printed) {
            const auto [left, right] = wordsExtent(pdf, whole);
            QVERIFY2(left < right, qPrintable(whole)); // found on the page
            QVERIFY2(left >= column.first && right <= column.second,
                     qPrintable(QStringLiteral("%1: %2 to %3 pt, column %4 to %5 pt")
                                    .arg(whole).arg(left).arg(right).arg(column.first).arg(column.second)));
        }
    }
};

QTEST_MAIN(TestWindow)
#include "test_window.moc"
