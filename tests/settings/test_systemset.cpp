// The draw settings dialog against a real qorvane-server: what it shows from
// the stored rows, what "确定" sends and stores, the refusals and failures,
// and the keyboard.

#include "tests/support/signed_in_client.h"
#include "ui/SystemSet.h"

#include <QClipboard>
#include <QtTest>
#include <map>
#include <optional>

using qv::test::ServerOptions;
using qv::test::ServerProcess;

namespace {

// A stored setting row: SetName and StartValue (nullopt for NULL).
struct Row {
    QString name;
    std::optional<QString> value;
};
using Rows = QList<Row>;

// Wraps the text in single quotes and doubles each quote inside it, so O'Neil becomes 'O''Neil'
// and the text reaches the table as one literal.
QString sqlText(const QString &text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

// Replaces every setting row by the given rows of the manager, in SysID order.
void storeRows(const ServerProcess &server, const QString &userId, const Rows &rows)
{
    // The delete clears the rows of every manager, not only userId, so no row left by an earlier
    // case can be read or counted by this one.
    QString sql = QStringLiteral("delete from SystemSet;");
    for (const Row &row : rows)
        sql += QStringLiteral("insert into SystemSet(ManUserID, SetName, StartValue) values(%1, %2, %3);")
                   .arg(userId, sqlText(row.name), row.value ? sqlText(*row.value) : QStringLiteral("NULL"));
    // The delete and all inserts go to the server as one script in a single call.
    server.exec(sql.toStdString());
}

// The manager's stored values by name, in SysID order.
std::map<QString, QStringList> storedValues(const ServerProcess &server, const QString &userId)
{
    // The map is keyed by name, so it iterates alphabetically: PrintTitle, ShakNum, ShakSpeed.
    // Each list keeps the SysID order of its rows, so two ShakNum rows give two entries in
    // insertion order.
    std::map<QString, QStringList> values;
    const auto rows = server.query("select SetName, StartValue from SystemSet where ManUserID=" + userId.toStdString()
                                   + " order by SysID");
    for (const auto &row : rows)
        values[QString::fromStdString(row.at(0).value_or(""))].append(QString::fromStdString(row.at(1).value_or("")));
    return values;
}

// Restored by init before each case; they equal the values the dialog shows and sends when no rows
// exist, as the first data row expects.
const Rows kDemoRows = {{QStringLiteral("ShakNum"), QStringLiteral("10")},
                        {QStringLiteral("ShakSpeed"), QStringLiteral("中速")},
                        {QStringLiteral("PrintTitle"), QStringLiteral("派位名单")}};

} // namespace

// Registers Rows with the meta-type system so it can be a QTest data column.
Q_DECLARE_METATYPE(Rows)

class TestSystemSet : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<SignedInClient> client;
    // Owned here; each openDialog replaces it, and cleanup destroys it before the client.
    std::unique_ptr<TSystemSetForm> form;

    // A new dialog, shown: its show handler has read the stored rows.
    TSystemSetForm &openDialog()
    {
        // Replacing the pointer destroys the previous dialog, so a reference returned by an
        // earlier call must not be used after a later one, as in cancelSendsNothing.
        form = std::make_unique<TSystemSetForm>();
        form->show();
        return *form;
    }
    // Reads the rows of whatever CurUserID holds at the time of the call.
    std::map<QString, QStringList> stored() const { return storedValues(*server, CurUserID); }
    // One value per name: the shape expected when exactly one row of each of the three names
    // exists.
    std::map<QString, QStringList> storedTriple(const QString &batch, const QString &speed, const QString &title)
    {
        return {{QStringLiteral("PrintTitle"), {title}},
                {QStringLiteral("ShakNum"), {batch}},
                {QStringLiteral("ShakSpeed"), {speed}}};
    }

private slots:
    // One server serves every case of the class; init restores its rows, so cases do not depend on
    // each other's writes.
    void initTestCase() { server = std::make_unique<ServerProcess>(ServerOptions{.applicants = 5}); }
    void cleanupTestCase() { server.reset(); }

    void init()
    {
        // A new signed-in client for each case; storeRows below writes for CurUserID, so it runs
        // after the client exists.
        client = std::make_unique<SignedInClient>(*server, false);
        storeRows(*server, CurUserID, kDemoRows);
        MessageBoxes::Reset();
        // Four queued answers cover more than the most boxes any case shows, which is two in
        // refusedSaveKeepsTheDialogOpen.
        for (int i = 0; i < 4; ++i)
            MessageBoxes::SetNextAnswer(mrOk); // no box may wait for a person
    }
    void cleanup()
    {
        form.reset();
        client.reset();
        // Drops queued answers that a case left unused, so they cannot answer a box of the next
        // case.
        MessageBoxes::Reset();
    }

    void showsStoredRowsAndSavesThem_data()
    {
        QTest::addColumn<Rows>("rows");
        QTest::addColumn<QString>("shownBatch");
        QTest::addColumn<int>("shownIndex");     // selected entry of the speed list, -1 for none
        QTest::addColumn<QString>("listText");   // the speed list's text
        QTest::addColumn<QString>("shownTitle");
        // After "确定": the values of the ShakNum, ShakSpeed and PrintTitle rows, in this order.
        QTest::addColumn<QStringList>("stored");

        const QString num = QStringLiteral("ShakNum"), speed = QStringLiteral("ShakSpeed"),
                      title = QStringLiteral("PrintTitle");
        // No rows: the dialog shows batch 10 and speed entry 1, and "确定" inserts one row per name.
        QTest::newRow("no rows: design values")
            << Rows{} << "10" << 1 << "中速" << "派位名单" << QStringList{"10", "中速", "派位名单"};
        QTest::newRow("stored values")
            << Rows{{num, "25"}, {speed, "低速"}, {title, "春季派位"}} << "25" << 0 << "低速" << "春季派位"
            << QStringList{"25", "低速", "春季派位"};
        // Blanks and control characters around the speed are dropped before it is matched to entry
        // 2; the title loses only its outer blanks, and the inner blank is kept and stored.
        QTest::newRow("speed and title with blanks around")
            << Rows{{speed, " \t高速\n "}, {title, "  春季 派位  "}} << "10" << 2 << "高速" << "春季 派位"
            << QStringList{"10", "高速", "春季 派位"};
        // An unknown speed selects no entry (index -1, currentText empty), but Text() keeps the
        // list's text, and that text is what is sent.
        QTest::newRow("unknown speed keeps the list's text")
            << Rows{{speed, "极速"}} << "10" << -1 << "中速" << "派位名单" << QStringList{"10", "中速", "派位名单"};
        QTest::newRow("unknown speed after a known one")
            << Rows{{speed, "低速"}, {speed, "fast"}} << "10" << -1 << "低速" << "派位名单"
            << QStringList{"10", "低速", "低速", "派位名单"}; // both speed rows get the value
        QTest::newRow("two batch sizes: the larger SysID decides")
            << Rows{{num, "12"}, {num, "7"}} << "7" << 1 << "中速" << "派位名单"
            << QStringList{"7", "7", "中速", "派位名单"};
        QTest::newRow("title of blanks only")
            << Rows{{title, "   "}} << "10" << 1 << "中速" << "" << QStringList{"10", "中速", ""};
        QTest::newRow("NULL title")
            << Rows{{title, std::nullopt}} << "10" << 1 << "中速" << "" << QStringList{"10", "中速", ""};
        QTest::newRow("title with quotes goes as a value")
            << Rows{{title, "O'Neil's \"名单\"; drop table SystemSet;--"}} << "10" << 1 << "中速"
            << "O'Neil's \"名单\"; drop table SystemSet;--"
            << QStringList{"10", "中速", "O'Neil's \"名单\"; drop table SystemSet;--"};
        QTest::newRow("batch size by the integer rule")
            << Rows{{num, "  +0x1F"}} << "31" << 1 << "中速" << "派位名单" << QStringList{"31", "中速", "派位名单"};
        QTest::newRow("names differing in case or by a blank are ignored")
            << Rows{{"shaknum", "3"}, {"ShakNum ", "4"}, {"SHAKSPEED", "低速"}, {" PrintTitle", "x"},
                    {"PrintTitle ", "y"}}
            << "10" << 1 << "中速" << "派位名单" << QStringList{"10", "中速", "派位名单"};
    }
    void showsStoredRowsAndSavesThem()
    {
        QFETCH(Rows, rows);
        QFETCH(QString, shownBatch);
        QFETCH(int, shownIndex);
        QFETCH(QString, listText);
        QFETCH(QString, shownTitle);
        QFETCH(QStringList, stored);

        storeRows(*server, CurUserID, rows);
        TSystemSetForm &dialog = openDialog();
        QVERIFY(MessageBoxes::History().empty());
        // The data set used to read the rows must not be left open by the show handler.
        QVERIFY(!DM->ClientDataSet->Active());
        QCOMPARE(dialog.NumericEdit1->text(), shownBatch);
        QCOMPARE(dialog.NumericEdit1->Value(), shownBatch.toDouble());
        QCOMPARE(dialog.ComboBox1->ItemIndex(), shownIndex);
        // With no entry selected, currentText() is empty while Text() still gives the list's text.
        QCOMPARE(dialog.ComboBox1->currentText(), shownIndex < 0 ? QString() : listText);
        QCOMPARE(dialog.ComboBox1->Text(), listText);
        QCOMPARE(dialog.Edit1->text(), shownTitle);

        dialog.BitBtn1->click();
        // A successful save shows exactly one information box, whose text is the server's reply in
        // RetMsg; the dialog then hides and SqlList is emptied.
        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        const ShownMessageBox &box = MessageBoxes::History().front();
        QCOMPARE(box.caption, QStringLiteral("提示"));
        QCOMPARE(box.type, TMsgDlgType::mtInformation);
        QCOMPARE(box.text, RetMsg);
        QVERIFY(!RetMsg.isEmpty());
        QVERIFY(!dialog.isVisible());
        QVERIFY(SqlList.empty());

        // The rows of the three names now hold what was sent.
        const auto values = this->stored();
        QStringList got;
        // Collected in a fixed name order, so the comparison checks the order of the values; a
        // name with no rows adds nothing.
        for (const char *name : {"ShakNum", "ShakSpeed", "PrintTitle"}) {
            auto it = values.find(QString::fromLatin1(name));
            if (it != values.end())
                got += it->second;
        }
        QCOMPARE(got, stored);
    }

    void failedBatchSizeIsReportedAndTheDialogOpens_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        // Each failure text has the form '<value>' is not a valid integer value.
        QTest::newRow("word") << "abc" << "'abc' is not a valid integer value.";
        QTest::newRow("empty") << "" << "'' is not a valid integer value.";
        // A trailing blank is refused, although leading blanks are accepted in the "  +0x1F" row
        // above.
        QTest::newRow("trailing blank") << "12 " << "'12 ' is not a valid integer value.";
        QTest::newRow("fraction") << "1.5" << "'1.5' is not a valid integer value.";
        // 2147483648 is one past the largest 32-bit signed integer.
        QTest::newRow("overflow") << "2147483648" << "'2147483648' is not a valid integer value.";
    }
    void failedBatchSizeIsReportedAndTheDialogOpens()
    {
        QFETCH(QString, value);
        QFETCH(QString, message);
        // The title is read before the failure, the speed after it is not.
        storeRows(*server, CurUserID,
                  {{QStringLiteral("PrintTitle"), QStringLiteral("甲")},
                   {QStringLiteral("ShakNum"), value},
                   {QStringLiteral("ShakSpeed"), QStringLiteral("高速")}});
        TSystemSetForm &dialog = openDialog();
        // A failed read still shows the dialog, and the one error box uses the application title
        // as its caption, unlike the dialog's own 提示 and 警告 boxes.
        QVERIFY(dialog.isVisible());
        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        const ShownMessageBox &box = MessageBoxes::History().front();
        QCOMPARE(box.text, message);
        QCOMPARE(box.caption, Application->Title);
        QCOMPARE(box.type, TMsgDlgType::mtError);
        QCOMPARE(dialog.Edit1->text(), QStringLiteral("甲"));
        // The batch size and the speed keep their design values, 10 and entry 1.
        QCOMPARE(dialog.NumericEdit1->Value(), 10.0);
        QCOMPARE(dialog.ComboBox1->ItemIndex(), 1);
    }

    void nonPositiveBatchSizeIsRefused_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("zero") << "0";
        QTest::newRow("negative") << "-5";
        QTest::newRow("negative zero") << "-0";
    }
    void nonPositiveBatchSizeIsRefused()
    {
        QFETCH(QString, typed);
        TSystemSetForm &dialog = openDialog();
        dialog.NumericEdit1->clear();
        // Typed key by key, so the field's own key handling applies, as it does for a person.
        QTest::keyClicks(dialog.NumericEdit1, typed);
        dialog.Edit1->setText(QStringLiteral("不应保存"));
        // A one-entry marker in SqlList: it is still there after the refusal, so the check runs
        // before any values are gathered for sending.
        SqlList = {QStringLiteral("earlier batch")};
        const auto before = stored();

        dialog.BitBtn1->click();
        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        const ShownMessageBox &box = MessageBoxes::History().front();
        QCOMPARE(box.text, QStringLiteral("每批摇号数量应大于0，请重新输入！"));
        QCOMPARE(box.caption, QStringLiteral("警告"));
        QCOMPARE(box.type, TMsgDlgType::mtWarning);
        QVERIFY(dialog.isVisible());
        QCOMPARE(SqlList.size(), size_t(1)); // untouched
        // The refusal stores nothing.
        QCOMPARE(stored(), before);
    }

    void batchSizeIsSentAsItsLastWholeNumber_data()
    {
        QTest::addColumn<QString>("typed"); // after clearing the field
        QTest::addColumn<QString>("sent");
        QTest::newRow("leading zeros") << "007" << "7";
        QTest::newRow("largest") << "2147483647" << "2147483647";
        // The final 8 would carry the value past 2147483647, so the field keeps 214748364, the
        // number typed before it.
        QTest::newRow("beyond 32 bits keeps the last whole number") << "2147483648" << "214748364";
        // An empty field or a lone minus sign leaves the value at the 10 that was shown.
        QTest::newRow("empty keeps the value") << "" << "10";
        QTest::newRow("lone minus keeps the value") << "-" << "10";
        // The letter is not taken, so the keys 1, a, 2 give 12.
        QTest::newRow("letters cannot be typed") << "1a2" << "12";
    }
    void batchSizeIsSentAsItsLastWholeNumber()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        TSystemSetForm &dialog = openDialog();
        dialog.NumericEdit1->clear();
        QTest::keyClicks(dialog.NumericEdit1, typed);
        dialog.BitBtn1->click();
        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        QCOMPARE(MessageBoxes::History().front().caption, QStringLiteral("提示"));
        QCOMPARE(stored(), storedTriple(sent, QStringLiteral("中速"), QStringLiteral("派位名单")));
    }

    void refusedSaveKeepsTheDialogOpen()
    {
        // The two triggers abort every update and insert on SystemSet, so the save fails on the
        // server with the trigger's message.
        server->exec("create trigger ReadOnlyUpdate before update on SystemSet begin "
                     "select raise(abort, 'SystemSet is read-only'); end;"
                     "create trigger ReadOnlyInsert before insert on SystemSet begin "
                     "select raise(abort, 'SystemSet is read-only'); end;");
        TSystemSetForm &dialog = openDialog();
        dialog.NumericEdit1->SetValue(15);
        // Entry 2 is 高速, as the sent values below show.
        dialog.ComboBox1->SetItemIndex(2);
        dialog.Edit1->setText(QStringLiteral("  秋季派位 "));
        const auto before = stored();

        dialog.BitBtn1->click();
        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        const ShownMessageBox &box = MessageBoxes::History().front();
        QCOMPARE(box.caption, QStringLiteral("错误"));
        QCOMPARE(box.type, TMsgDlgType::mtError);
        QCOMPARE(box.text, RetMsg);
        QVERIFY2(RetMsg.contains(QStringLiteral("SystemSet is read-only")), qPrintable(RetMsg));
        QVERIFY(dialog.isVisible());
        const TSqlValueList sentFirst = SqlList;
        // The values were sent in the order batch, speed, title, and the title was trimmed: "
        // 秋季派位 " went as 秋季派位.
        QCOMPARE(sentFirst, (TSqlValueList{QStringLiteral("15"), QStringLiteral("高速"), QStringLiteral("秋季派位")}));
        QCOMPARE(stored(), before);

        // A second "确定", now accepted, stores the same three values.
        server->exec("drop trigger ReadOnlyUpdate; drop trigger ReadOnlyInsert;");
        // The same dialog, still open after the refusal, is used for the second click.
        dialog.BitBtn1->click();
        QCOMPARE(MessageBoxes::History().size(), size_t(2));
        QCOMPARE(MessageBoxes::History().back().caption, QStringLiteral("提示"));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(stored(), storedTriple(QStringLiteral("15"), QStringLiteral("高速"), QStringLiteral("秋季派位")));
    }

    void lostConnectionWhileSavingIsReported()
    {
        TSystemSetForm &dialog = openDialog();
        // The server is gone before the click, so the save fails in the link itself and not with a
        // reply from the server.
        server->kill();
        dialog.BitBtn1->click();
        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        QCOMPARE(MessageBoxes::History().front().caption, Application->Title);
        QCOMPARE(MessageBoxes::History().front().type, TMsgDlgType::mtError);
        QVERIFY(dialog.isVisible());
        // The three values gathered for the save are left in SqlList after the failure.
        QCOMPARE(SqlList.size(), size_t(3));
        // The dialog and the client are dropped before the restart. cleanup then finds them
        // already reset, and the next init signs in to the restarted server.
        form.reset();
        client.reset();
        server->start();
    }

    void cancelSendsNothing()
    {
        TSystemSetForm &dialog = openDialog();
        dialog.NumericEdit1->SetValue(99);
        dialog.ComboBox1->SetItemIndex(0);
        dialog.Edit1->setText(QStringLiteral("改过的标题"));
        dialog.BitBtn2->click();
        // Cancel shows no box and leaves the stored rows as they were.
        QVERIFY(!dialog.isVisible());
        QVERIFY(MessageBoxes::History().empty());
        QCOMPARE(stored(), storedTriple(QStringLiteral("10"), QStringLiteral("中速"), QStringLiteral("派位名单")));

        // A new dialog shows the stored values and not the edits made before the cancel.
        TSystemSetForm &again = openDialog();
        QCOMPARE(again.NumericEdit1->text(), QStringLiteral("10"));
        QCOMPARE(again.ComboBox1->Text(), QStringLiteral("中速"));
        QCOMPARE(again.Edit1->text(), QStringLiteral("派位名单"));
    }

    void keyboard()
    {
        TSystemSetForm &dialog = openDialog();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // The batch field takes the focus when the dialog is activated.
        QCOMPARE(QApplication::focusWidget(), dialog.NumericEdit1);

        // The tab order.
        const QList<QWidget *> order = {dialog.ComboBox1, dialog.Edit1, dialog.BitBtn1, dialog.BitBtn2,
                                        dialog.NumericEdit1};
        // Each Tab goes to the next widget of the order; the last Tab wraps back to the batch
        // field.
        for (QWidget *next : order) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }

        // Enter moves on and saves nothing.
        QTest::keyClick(dialog.NumericEdit1, Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), dialog.ComboBox1);
        QTest::keyClick(dialog.ComboBox1, Qt::Key_Enter);
        QCOMPARE(QApplication::focusWidget(), dialog.Edit1);
        dialog.Edit1->setText(QStringLiteral("不应保存"));
        QTest::keyClick(dialog.Edit1, Qt::Key_Return);
        // Waits for the focus, since it can arrive through the event loop rather than at once.
        QTRY_COMPARE(QApplication::focusWidget(), dialog.BitBtn1);
        // Gives any press that Enter might have caused time to run before the check that nothing
        // was saved.
        QTest::qWait(20);
        QVERIFY(dialog.isVisible());
        QVERIFY(MessageBoxes::History().empty());
        QCOMPARE(dialog.Edit1->text(), QStringLiteral("不应保存"));
        QCOMPARE(stored(), storedTriple(QStringLiteral("10"), QStringLiteral("中速"), QStringLiteral("派位名单")));
    }

    void titleTypingAndPastingStopAtFiftyCharacters()
    {
        TSystemSetForm &dialog = openDialog();
        dialog.Edit1->clear();
        // Typing stops at 50 characters: 60 keys leave 50.
        QTest::keyClicks(dialog.Edit1, QString(60, QLatin1Char('x')));
        QCOMPARE(dialog.Edit1->text().size(), 50);

        // A paste is cut to what fits, as typing is: 60 characters over the
        // selected text give their first 50.
        const QString pasted = QStringLiteral("第一批派位名单").repeated(8) + QStringLiteral("末尾四字");
        // The phrase has 7 characters; 8 repeats give 56, and 4 more make 60.
        QCOMPARE(pasted.size(), 60);
        QGuiApplication::clipboard()->setText(pasted);
        dialog.Edit1->selectAll();
        QTest::keySequence(dialog.Edit1, QKeySequence::Paste);
        QCOMPARE(dialog.Edit1->text(), pasted.left(50));

        // A longer stored title is shown and sent whole.
        const QString longTitle = QString(60, QChar(u'名'));
        storeRows(*server, CurUserID, {{QStringLiteral("PrintTitle"), longTitle}});
        TSystemSetForm &again = openDialog();
        QCOMPARE(again.Edit1->text(), longTitle);
    }

    void openedModallyFromTheMainWindow()
    {
        storeRows(*server, CurUserID, {{QStringLiteral("ShakNum"), QStringLiteral("8")}});
        bool wasModal = false, showedStored = false;
        // The click below runs the dialog modally and does not return until it closes, so this
        // zero-delay timer fires inside the dialog's own loop.
        QTimer::singleShot(0, [&] {
            QVERIFY(SystemSetForm);
            wasModal = SystemSetForm->IsModal() && SystemSetForm->isVisible();
            showedStored = SystemSetForm->NumericEdit1->text() == QStringLiteral("8");
            SystemSetForm->Edit1->setText(QStringLiteral("模态保存"));
            SystemSetForm->BitBtn1->click();
        });
        // If the first timer fails to close the dialog, this one does after 5 seconds, so the
        // click always returns.
        QTimer::singleShot(5000, [] { if (SystemSetForm) SystemSetForm->close(); }); // never hang
        MainForm->BitBtn211->click();
        // After the modal run ends, the global dialog pointer is cleared.
        QVERIFY(!SystemSetForm);
        QVERIFY(wasModal);
        QVERIFY(showedStored);
        QCOMPARE(MessageBoxes::History().size(), size_t(1));
        QCOMPARE(MessageBoxes::History().front().caption, QStringLiteral("提示"));
        // The batch read from the row, 8, is saved along with the default speed and the typed
        // title.
        QCOMPARE(stored(), storedTriple(QStringLiteral("8"), QStringLiteral("中速"), QStringLiteral("模态保存")));
    }
};

QTEST_MAIN(TestSystemSet)
#include "test_systemset.moc"
