// The integer text rule, trimming, and the default handler's full-stop rule.

#include "data/untGlobal.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/SysUtils.h"

#include <QStorageInfo>
#include <QtTest>

class TestSysUtils : public QObject {
    Q_OBJECT
private slots:
    void integerRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("fallback10");
        QTest::newRow("plain") << "12" << 12;
        // Leading blanks are skipped, but a trailing blank or a leading tab makes the text invalid
        // and gives the fallback 10.
        QTest::newRow("leading blanks") << "  12" << 12;
        QTest::newRow("trailing blank") << "12 " << 10;
        QTest::newRow("empty") << "" << 10;
        QTest::newRow("letters") << "abc" << 10;
        QTest::newRow("fraction") << "10.5" << 10;
        // A sign is accepted, but a sign alone, or one after digits as in 00-12, is not.
        QTest::newRow("sign minus") << "-3" << -3;
        QTest::newRow("sign plus") << "+7" << 7;
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("leading zeros") << "00012" << 12;
        // Both $ and 0x introduce hexadecimal: $1F is 31 and 0x10 is 16.
        QTest::newRow("dollar hex") << "$1F" << 31;
        QTest::newRow("0x hex") << "0x10" << 16;
        // The whole int range is accepted; 2147483648, one past the maximum, falls back to 10
        // instead of wrapping.
        QTest::newRow("max") << "2147483647" << 2147483647;
        QTest::newRow("min") << "-2147483648" << int(-2147483648LL);
        QTest::newRow("overflow") << "2147483648" << 10;
        QTest::newRow("tab before") << "\t5" << 10;
        QTest::newRow("sign alone") << "-" << 10;
        QTest::newRow("negative lottery number") << "00-12" << 10;
    }
    void integerRule()
    {
        QFETCH(QString, text);
        QFETCH(int, fallback10);
        QCOMPARE(StrToIntDef(text, 10), fallback10);
    }

    void conversionErrorNamesTheText()
    {
        try {
            // StrToInt, unlike StrToIntDef, throws on invalid text.
            StrToInt(QStringLiteral("摇号码"));
            QFAIL("no error");
        } catch (const EConvertError &e) {
            // The message quotes the text that failed, as it was given.
            QCOMPARE(e.Message(), QStringLiteral("'摇号码' is not a valid integer value"));
        }
    }

    void trimCutsControlsAndBlanks()
    {
        // Control characters and ASCII blanks go from both ends while inner blanks stay; an
        // all-blank text becomes a null QString.
        QCOMPARE(Trim(QStringLiteral("\x01 a b\t\r\n ")), QStringLiteral("a b"));
        QCOMPARE(Trim(QStringLiteral("   ")), QString());
        QCOMPARE(Trim(QStringLiteral("\u3000x")), QStringLiteral("\u3000x")); // wide blank stays
    }

    void fullStopRule_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        // A stop is added when the last character comes after '.' in code order: letters, digits
        // and the wide Chinese stop do, a ',' does not, a '.' itself is left alone, and an empty
        // message stays empty.
        QTest::newRow("letter") << "Connection lost" << "Connection lost.";
        QTest::newRow("already a stop") << "Done." << "Done.";
        QTest::newRow("closing quote") << "'x' is not a valid integer value" << "'x' is not a valid integer value.";
        QTest::newRow("chinese full stop") << "失败。" << "失败。.";
        QTest::newRow("comma is below") << "a," << "a,";
        QTest::newRow("digit is above") << "code 5" << "code 5.";
        QTest::newRow("empty") << "" << "";
    }
    void fullStopRule()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        // ExceptionText is called on the class, so the rule is checked without an application
        // object.
        QCOMPARE(TApplication::ExceptionText(message), shown);
    }

    void ifThenText_data()
    {
        QTest::addColumn<bool>("condition");
        QTest::addColumn<QVariant>("whenTrue");
        QTest::addColumn<QVariant>("whenFalse");
        QTest::addColumn<QString>("result");
        // The chosen value is rendered as text: integer 0 gives "0", -12 gives "-12", and an empty
        // QString gives an empty text.
        QTest::newRow("true integer zero") << true << QVariant(0) << QVariant(QStringLiteral("12")) << "0";
        QTest::newRow("false empty text") << false << QVariant(0) << QVariant(QString()) << "";
        QTest::newRow("true text") << true << QVariant(QStringLiteral("00007")) << QVariant(QStringLiteral("7")) << "00007";
        QTest::newRow("false integer") << false << QVariant(QStringLiteral("a")) << QVariant(-12) << "-12";
    }
    void ifThenText()
    {
        QFETCH(bool, condition);
        QFETCH(QVariant, whenTrue);
        QFETCH(QVariant, whenFalse);
        QFETCH(QString, result);
        QCOMPARE(IfThenText(condition, whenTrue, whenFalse), result);
    }

    // A file system that tells no size at all (a virtual or some network
    // ones) is not full: the system's own reason is given instead.
    void sizelessFileSystemIsNotCalledFull()
    {
        const QStorageInfo storage(QStringLiteral("/proc"));
        // Runs only where /proc reports zero total bytes and is writable; elsewhere the test
        // skips.
        if (!storage.isValid() || storage.bytesTotal() != 0 || storage.isReadOnly()
            || !QFileInfo(QStringLiteral("/proc")).isWritable())
            QSKIP("no writable file system without a size here");
        const TFileWriteProblem why = FileWriteProblem(QStringLiteral("/proc/名单.xlsx"), QStringLiteral("原因"));
        QVERIFY2(!why.problem.contains(QStringLiteral("磁盘空间已满")), qPrintable(why.problem));
        // The problem is just the passed reason behind the system-report prefix.
        QCOMPARE(why.problem, QStringLiteral("系统报告：原因"));
    }
};

QTEST_GUILESS_MAIN(TestSysUtils)
#include "test_sysutils.moc"
