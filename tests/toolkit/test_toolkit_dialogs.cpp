// The toolkit's standard dialogs as the program shows them: after start-up
// they speak Chinese (the export's save dialog, the print dialog, page
// set-up, standard buttons), the platform's error dialog keeps its "Error"
// and "OK", a group box's caption sits above its contents, and the save
// dialog opens in the documents folder or in the folder of the last file
// chosen.

#include "app/Startup.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/Forms.h"
#include "ui/Login.h"
#include "ui/MAIN.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// Waits for the next modal dialog of type Dialog, hands it to `inspect`
// and closes it without accepting; the dialog is then shown by the caller.
template <typename Dialog>
void InspectNextModal(std::function<void(Dialog *)> inspect)
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, inspect] {
        auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        inspect(dialog);
        dialog->reject();
    });
    poll->start(10);
}

QString WithoutMnemonic(QString text)
{
    return text.remove(QLatin1Char('&'));
}

QStringList ButtonTexts(const QWidget *dialog)
{
    QStringList texts;
    for (const auto *box : dialog->findChildren<QDialogButtonBox *>()) {
        for (const QAbstractButton *button : box->buttons())
            texts << WithoutMnemonic(button->text());
    }
    return texts;
}

// The captioned group boxes shown in the dialog whose contents begin above
// the caption's bottom, so that the caption is drawn over them; and the
// number of captioned group boxes looked at.
QStringList CaptionsOverContents(const QWidget *dialog, int &looked)
{
    QStringList overlapping;
    for (const QGroupBox *box : dialog->findChildren<QGroupBox *>()) {
        if (box->title().isEmpty() || !box->isVisible())
            continue;
        ++looked;
        const int captionBottom = box->fontMetrics().height();
        for (const QWidget *child : box->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (child->isVisible() && child->y() < captionBottom) {
                overlapping << box->title();
                break;
            }
        }
    }
    return overlapping;
}

struct SaveDialogSeen {
    QString title, accept, reject, lookIn, fileName, fileType, folder, presetName;
    QStringList buttons;
};

// Shows the save dialog for real and records what it showed.
SaveDialogSeen ShowSaveDialog(TSaveDialog &dialog, QWidget *parent = nullptr)
{
    SaveDialogSeen seen;
    InspectNextModal<QFileDialog>([&](QFileDialog *d) {
        seen.title = d->windowTitle();
        seen.accept = WithoutMnemonic(d->labelText(QFileDialog::Accept));
        seen.reject = WithoutMnemonic(d->labelText(QFileDialog::Reject));
        seen.lookIn = WithoutMnemonic(d->labelText(QFileDialog::LookIn));
        seen.fileName = WithoutMnemonic(d->labelText(QFileDialog::FileName));
        seen.fileType = WithoutMnemonic(d->labelText(QFileDialog::FileType));
        seen.folder = d->directory().absolutePath();
        seen.buttons = ButtonTexts(d);
        if (auto *edit = d->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            seen.presetName = edit->text();
    });
    if (dialog.Execute(parent))
        qWarning("the save dialog was not cancelled");
    return seen;
}

} // namespace

class TestToolkitDialogs : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;

private slots:
    void initTestCase()
    {
        // A home of the test's own; its documents folder is HOME/Documents.
        QVERIFY(m_home.isValid());
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".config"))));
    }
    void init()
    {
        MessageBoxes::Reset();
        TSaveDialog::Reset();
        QDir(m_home.path()).mkpath(QStringLiteral("Documents"));
    }

    // The program's start-up makes the toolkit speak Chinese; the texts are
    // read off the dialogs while the sign-in dialog is up.
    void afterStartUpTheToolkitSpeaksChinese()
    {
        SaveDialogSeen save;
        QString printTitle, pageSetupTitle;
        QStringList printButtons, pageSetupButtons, questionButtons, errorButtons, overlapping;
        int captionedBoxes = 0;
        QMargins signInBoxMargins;
        QString errorCaption;
        QTimer::singleShot(50, [&] {
            // The export's save dialog, preset as the export presets it.
            MainForm->SaveDialog.FileName = QStringLiteral("获得派位名单");
            save = ShowSaveDialog(MainForm->SaveDialog, MainForm);

            QPrinter printer;
            InspectNextModal<QPrintDialog>([&](QPrintDialog *d) {
                printTitle = d->windowTitle();
                printButtons = ButtonTexts(d);
                overlapping << CaptionsOverContents(d, captionedBoxes);
            });
            QPrintDialog(&printer, MainForm).exec();
            InspectNextModal<QPageSetupDialog>([&](QPageSetupDialog *d) {
                pageSetupTitle = d->windowTitle();
                pageSetupButtons = ButtonTexts(d);
                overlapping << CaptionsOverContents(d, captionedBoxes);
            });
            QPageSetupDialog(&printer, MainForm).exec();

            // A box with the toolkit's standard buttons.
            InspectNextModal<QMessageBox>([&](QMessageBox *box) { questionButtons = ButtonTexts(box); });
            QMessageBox::question(MainForm, QStringLiteral("问题"), QStringLiteral("继续吗？"),
                                  QMessageBox::Ok | QMessageBox::Cancel);

            // The platform's standard error dialog keeps its own words.
            InspectNextModal<QMessageBox>([&](QMessageBox *box) {
                errorCaption = box->windowTitle();
                errorButtons = ButtonTexts(box);
            });
            MessageDlg(QStringLiteral("记录失败"), TMsgDlgType::mtError);

            signInBoxMargins = LoginForm->GroupBox1->contentsMargins();
            LoginForm->BitBtn2->click();
        });
        QCOMPARE(RunProgram(), 0);

        QCOMPARE(save.title, QStringLiteral("另存为"));
        QCOMPARE(save.accept, QStringLiteral("保存(S)"));
        QCOMPARE(save.reject, QStringLiteral("取消"));
        QCOMPARE(save.lookIn, QStringLiteral("查找范围："));
        QCOMPARE(save.fileName, QStringLiteral("文件名称(N)："));
        QCOMPARE(save.fileType, QStringLiteral("文件类型："));
        QVERIFY2(save.buttons.contains(QStringLiteral("保存(S)")) && save.buttons.contains(QStringLiteral("取消")),
                 qPrintable(save.buttons.join(u',')));
        QCOMPARE(save.folder, QDir(m_home.filePath(QStringLiteral("Documents"))).absolutePath());
        QCOMPARE(save.presetName, QStringLiteral("获得派位名单"));

        QCOMPARE(printTitle, QStringLiteral("打印"));
        QVERIFY2(printButtons.contains(QStringLiteral("打印(P)")) && printButtons.contains(QStringLiteral("取消")),
                 qPrintable(printButtons.join(u',')));
        QCOMPARE(pageSetupTitle, QStringLiteral("页面设置"));
        QCOMPARE(pageSetupButtons, (QStringList{QStringLiteral("确定"), QStringLiteral("取消")}));
        QCOMPARE(questionButtons, (QStringList{QStringLiteral("确定"), QStringLiteral("取消")}));
        QVERIFY(captionedBoxes >= 3);
        QVERIFY2(overlapping.isEmpty(), qPrintable(overlapping.join(u',')));
        QCOMPARE(signInBoxMargins, QMargins(1, 1, 1, 1)); // a captionless box keeps its frame only
        QCOMPARE(errorCaption, QStringLiteral("Error"));
        QCOMPARE(errorButtons, QStringList{QStringLiteral("OK")});
    }

    // The save dialog opens in the folder of the last file chosen in this
    // run, else in the documents folder, else in the home folder.
    void saveDialogOpensWhereTheLastExportWent_data()
    {
        QTest::addColumn<bool>("documents");      // HOME/Documents exists
        QTest::addColumn<QString>("chosenBefore"); // relative to HOME; empty: nothing chosen yet
        QTest::addColumn<bool>("chosenFolderGone");
        QTest::addColumn<QString>("expected");     // relative to HOME
        QTest::newRow("documents folder") << true << QString() << false << "Documents";
        QTest::newRow("home without a documents folder") << false << QString() << false << "";
        QTest::newRow("folder of the last file chosen") << true << "导出/2024/名单.xlsx" << false << "导出/2024";
        QTest::newRow("last folder removed since") << true << "导出/2024/名单.xlsx" << true << "Documents";
    }
    void saveDialogOpensWhereTheLastExportWent()
    {
        QFETCH(bool, documents);
        QFETCH(QString, chosenBefore);
        QFETCH(bool, chosenFolderGone);
        QFETCH(QString, expected);
        const QDir home(m_home.path());
        if (!documents)
            QVERIFY(QDir(home.filePath(QStringLiteral("Documents"))).removeRecursively());
        TSaveDialog dialog;
        dialog.Filter = QStringLiteral("Microsoft Excel 工作簿(*.xls)|*.xls|Microsoft Excel 工作簿(*.xlsx)|*.xlsx");
        if (!chosenBefore.isEmpty()) {
            const QString folder = QFileInfo(home.filePath(chosenBefore)).path();
            QVERIFY(QDir().mkpath(folder));
            TSaveDialog::SetNextAnswer(home.filePath(chosenBefore));
            QVERIFY(dialog.Execute());
            if (chosenFolderGone)
                QVERIFY(QDir(home.filePath(QStringLiteral("导出"))).removeRecursively());
        }
        dialog.FileName = QStringLiteral("获得派位名单");
        const SaveDialogSeen seen = ShowSaveDialog(dialog);
        QCOMPARE(seen.folder, QDir(home.filePath(expected)).absolutePath());
        QCOMPARE(seen.presetName, QStringLiteral("获得派位名单"));
        QDir(home.filePath(QStringLiteral("导出"))).removeRecursively();
    }
};

QTEST_MAIN(TestToolkitDialogs)
#include "test_toolkit_dialogs.moc"
