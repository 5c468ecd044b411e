// The about box: its memory figures, texts, icon, the web address and the
// modal opening from the main window.

#include "data/DMUnit.h"
#include "platform/vcl/Forms.h"
#include "platform/win/Windows.h"
#include "ui/About.h"
#include "ui/Resources.h"
#include "ui/MAIN.h"
#include "ui/Supplier.h"

#include <QDesktopServices>
#include <QtTest>

// Receives the addresses that the system is asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Every address the system was asked to open while the catcher was installed, in order; the
    // click test compares it with a list of exactly one.
    QList<QUrl> opened;
public slots:
    // QDesktopServices::setUrlHandler calls this by its name "open" with a QUrl argument, so it
    // must stay a slot with this name and signature.
    void open(const QUrl &url) { opened.append(url); }
};

// One application, data module and main window serve every test function: they are built once in
// initTestCase and torn down in reverse in cleanupTestCase.
class TestAbout : public QObject {
    Q_OBJECT

    TApplication application;
    std::unique_ptr<TDM> dm;
    std::unique_ptr<TMainForm> mainForm;

private slots:
    // Each global (Application, DM, MainForm) is pointed at its object right after that object is
    // made and before the next one is created.
    void initTestCase()
    {
        Application = &application;
        dm = std::make_unique<TDM>();
        DM = dm.get();
        mainForm = std::make_unique<TMainForm>();
        MainForm = mainForm.get();
    }
    void cleanupTestCase()
    {
        // Teardown runs in reverse order, main window first, and clears each global so nothing
        // later reaches a destroyed object.
        mainForm.reset();
        MainForm = nullptr;
        dm.reset();
        DM = nullptr;
        Application = nullptr;
    }
    // Clears the recorded message boxes before each test function, so the History().empty() checks
    // see only boxes raised by that test.
    void init() { MessageBoxes::Reset(); }

    void physMemText_data()
    {
        QTest::addColumn<quint32>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("2 GB") << quint32(2147483648u) << "2,097,152 KB";
        // 3221225472 is above the signed 32-bit maximum (2147483647), so the value must be read as
        // unsigned: 3221225472 / 1024 = 3,145,728.
        QTest::newRow("beyond the signed range") << quint32(3221225472u) << "3,145,728 KB";
        // 4294967295 / 1024 = 4194303.999…, which is shown rounded up to 4,194,304.
        QTest::newRow("largest count rounds up") << quint32(4294967295u) << "4,194,304 KB";
        // 1000000 / 1024 = 976.5625, which rounds to 977.
        QTest::newRow("fraction rounds to nearest") << quint32(1000000u) << "977 KB";
        QTest::newRow("below a thousand KB") << quint32(999u * 1024u) << "999 KB";
        QTest::newRow("a thousand KB") << quint32(1000u * 1024u) << "1,000 KB";
        QTest::newRow("nothing") << quint32(0) << "0 KB";
    }
    void physMemText()
    {
        QFETCH(quint32, bytes);
        QFETCH(QString, shown);
        QCOMPARE(PhysMemText(bytes), shown);
    }

    void memoryLoadText_data()
    {
        QTest::addColumn<quint32>("load");
        QTest::addColumn<QString>("shown");
        QTest::newRow("none") << quint32(0) << "0 %";
        QTest::newRow("some") << quint32(37) << "37 %";
        QTest::newRow("full") << quint32(100) << "100 %";
    }
    void memoryLoadText()
    {
        QFETCH(quint32, load);
        QFETCH(QString, shown);
        QCOMPARE(MemoryLoadText(load), shown);
    }

    void showsTextsIconAndFigures()
    {
        TAboutBox box;
        QCOMPARE(box.Caption(), QStringLiteral("关于系统"));
        QCOMPARE(box.size(), QSize(408, 226));
        QCOMPARE(box.ProductName->text(), QStringLiteral("Qorvane招生摇号系统客户端"));
        QCOMPARE(box.Version->text(), QStringLiteral("版本：V1.5"));
        QCOMPARE(box.Label1->text(), QStringLiteral("Windows  的可用物理内存："));
        QCOMPARE(box.LabelHelp->text(), QStringLiteral("技术支持：") + QString::fromUtf8(QV_SUPPLIER_NAME));
        QCOMPARE(box.LabelUrl->text(), QString::fromUtf8(QV_SUPPLIER_URL));
        QCOMPARE(box.LabelCont->text(), QStringLiteral("联系方式：") + QString::fromUtf8(QV_SUPPLIER_CONTACT));
        // Before show() both figures still read "0"; the checks after show() expect them to hold
        // the live memory status.
        QCOMPARE(box.PhysMem->text(), QStringLiteral("0"));
        QCOMPARE(box.FreeRes->text(), QStringLiteral("0"));

        box.show();
        win::MEMORYSTATUS status;
        win::GlobalMemoryStatus(status);
        QCOMPARE(box.PhysMem->text(), PhysMemText(status.dwTotalPhys));
        // The load depends on the machine, so only its form is checked: one to three digits, a
        // space, then a percent sign.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{1,3} %$")).match(box.FreeRes->text()).hasMatch(),
                 qPrintable(box.FreeRes->text()));
        QVERIFY(!box.ProgramIcon->pixmap().isNull());
        QCOMPARE(box.ProgramIcon->pixmap().size(), QSize(32, 32));
        QCOMPARE(box.ProgramIcon->pos(), QPoint(24, 20));
        QVERIFY(MessageBoxes::History().empty());
    }

    void programIconHasBothSizes()
    {
        const QIcon icon = MainIcon();
        QCOMPARE(icon.availableSizes(), (QList<QSize>{QSize(48, 48), QSize(32, 32)}));
    }

    void clickOnTheAddressOpensIt()
    {
        UrlCatcher catcher;
        const QString scheme = QUrl(QString::fromUtf8(QV_SUPPLIER_URL)).scheme();
        // Routing the address's scheme to the catcher keeps the click from opening a real browser.
        // Unsetting the handler before the compare removes it even if that compare fails.
        QDesktopServices::setUrlHandler(scheme, &catcher, "open");
        TAboutBox box;
        box.show();
        QTest::mouseClick(box.LabelWeb, Qt::LeftButton); // the caption is not the link
        QVERIFY(catcher.opened.isEmpty());
        QTest::mouseClick(box.LabelUrl, Qt::LeftButton);
        QDesktopServices::unsetUrlHandler(scheme);
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl(QString::fromUtf8(QV_SUPPLIER_URL))});
        QVERIFY(box.isVisible());
    }

    void openedModallyFromTheMainWindow()
    {
        bool wasModal = false;
        QString figure;
        // The box opens modally, so the click below blocks in the box's event loop. This
        // zero-delay timer runs inside that loop, records the state and closes the box with its
        // button.
        QTimer::singleShot(0, [&] {
            QVERIFY(AboutBox);
            wasModal = AboutBox->IsModal() && AboutBox->isVisible();
            figure = AboutBox->PhysMem->text();
            AboutBox->BitBtn1->click();
        });
        // If the first timer never closes the box, this one closes it after five seconds, so the
        // test fails instead of hanging.
        QTimer::singleShot(5000, [] { if (AboutBox) AboutBox->close(); }); // never hang
        MainForm->BitBtn223->click();
        QVERIFY(!AboutBox);
        QVERIFY(wasModal);
        // The figure was read while the box was open, so the " KB" suffix shows the memory text
        // was already filled in during the modal run.
        QVERIFY(figure.endsWith(QStringLiteral(" KB")));
        QVERIFY(MessageBoxes::History().empty());
    }
};

QTEST_MAIN(TestAbout)
#include "test_about.moc"
