// TIniFile: defaults, tolerant reading, writes that change only their own
// line, files in each encoding Windows editors save (GB18030, UTF-8 and
// UTF-16 with a byte order mark) kept in that encoding, refused writes.

#include "platform/ini/IniFiles.h"
#include "tests/support/each_function.h"

#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Section and key names reused across rows; they are non-ASCII, so every row using them also
// exercises the decoding of names.
const QString kSection = QStringLiteral("服务器配置");
const QString kAddress = QStringLiteral("服务器地址");
const QString kPort = QStringLiteral("服务器端口");

// Keeps a narrow literal's bytes as written, so a row can state file content byte for byte, a byte
// order mark included.
QByteArray U8(const char *utf8)
{
    return QByteArray(utf8);
}

// The text in the named encoding, without a byte order mark. UTF-16 is
// spelled out by hand from the code units, independently of the reader.
QByteArray Encoded(const QString &text, const QString &encoding)
{
    if (encoding.startsWith(QLatin1String("UTF-16"))) {
        const bool littleEndian = encoding.endsWith(QLatin1String("LE"));
        QByteArray bytes;
        // Each UTF-16 code unit becomes two bytes, low first for LE: '[' (0x005B) is 5B 00 in LE
        // and 00 5B in BE; a character outside the basic plane arrives as two units and is written
        // as both.
        for (const QChar unit : text) {
            const char high = char(unit.unicode() >> 8);
            const char low = char(unit.unicode() & 0xFF);
            bytes += littleEndian ? QByteArray{&low, 1} + QByteArray{&high, 1}
                                  : QByteArray{&high, 1} + QByteArray{&low, 1};
        }
        return bytes;
    }
    // Other names, UTF-8 and GB18030 here, go through QStringEncoder.
    QStringEncoder encoder(encoding.toLatin1().constData());
    return encoder.encode(text);
}

} // namespace

// Each test works on Marlowin.ini in a temporary folder of its own and checks the results as raw
// bytes through put and get.
class TestIniFile : public QObject {
    Q_OBJECT

private slots:
    void init();

    void readsValue_data();
    void readsValue();
    void missingFileGivesDefault();

    void writeChangesOnlyItsLine_data();
    void writeChangesOnlyItsLine();
    void writeReadsBackExactly_data();
    void writeReadsBackExactly();
    void writeIsSeenByAnotherObjectOnTheSameFile();

    void gb18030FileIsReadAndSavedAsGb18030();
    void writeKeepsTheEncoding_data();
    void writeKeepsTheEncoding();

    void refusedWriteNamesTheFile_data();
    void refusedWriteNamesTheFile();
    void unfitInputIsRefusedAndFileKept_data();
    void unfitInputIsRefusedAndFileKept();
    void undecodableFileIsReadButNotRewritten_data();
    void undecodableFileIsReadButNotRewritten();

private:
    QString m_path;
    // Replaced by init before every test, which deletes the previous folder along with whatever
    // the test left in it.
    std::unique_ptr<QTemporaryDir> m_dir;

    // Writes the bytes as given, with no encoding applied, replacing any earlier content.
    void put(const QByteArray &bytes)
    {
        QFile f(m_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    // A file that cannot be read yields a marker text, so it never compares equal to expected
    // empty content.
    QByteArray get() const
    {
        QFile f(m_path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<no file>");
    }
};

// Runs before each test function and each data row, so no row sees another row's file.
void TestIniFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = m_dir->filePath(QStringLiteral("Marlowin.ini"));
}

void TestIniFile::readsValue_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("ident");
    QTest::addColumn<QString>("expected"); // default is "DEF"

    const QByteArray usual = U8("[服务器配置]\r\n服务器地址=10.0.0.5\r\n服务器端口=8080\r\n");
    QTest::newRow("present") << usual << kSection << kPort << "8080";
    QTest::newRow("empty file") << QByteArray() << kSection << kPort << "DEF";
    QTest::newRow("other section only") << U8("[其他]\r\n服务器端口=1\r\n") << kSection << kPort << "DEF";
    QTest::newRow("section without the key") << U8("[服务器配置]\r\n服务器地址=h\r\n") << kSection << kPort << "DEF";
    QTest::newRow("key of a later section")
        << U8("[服务器配置]\r\n[其他]\r\n服务器端口=1\r\n") << kSection << kPort << "DEF";
    // A key present with nothing after '=' reads as empty; only an absent key gives the default.
    QTest::newRow("empty value is empty, not default")
        << U8("[服务器配置]\r\n服务器地址=\r\n") << kSection << kAddress << "";
    // Blanks and tabs around the header name, the key and the value are ignored, and lines may end
    // in LF alone.
    QTest::newRow("blanks around names and value")
        << U8("  [ 服务器配置 ]  \n \t服务器端口 \t= \t 211 \t\n") << kSection << kPort << "211";
    QTest::newRow("case-insensitive names")
        << QByteArray("[Server]\nHost=example\n") << "SERVER" << "hOST" << "example";
    // A value wrapped in a matching pair of double or single quotes loses them and keeps its inner
    // blanks; a lone quote stays.
    QTest::newRow("quotes removed") << QByteArray("[s]\nk=\" a b \"\n") << "s" << "k" << " a b ";
    QTest::newRow("single quotes removed") << QByteArray("[s]\nk='x'\n") << "s" << "k" << "x";
    QTest::newRow("lone quote kept") << QByteArray("[s]\nk=\"x\n") << "s" << "k" << "\"x";
    // Only the first '=' splits the key from the value.
    QTest::newRow("value holding '='") << QByteArray("[s]\nk=a=b\n") << "s" << "k" << "a=b";
    // Lines starting with ';' or '#' are comments.
    QTest::newRow("comment is no key") << QByteArray("[s]\n;k=1\n# k=2\n") << "s" << "k" << "DEF";
    // Only the first section of a name, matched without regard to case, is searched, so k in the
    // later [S] is not found.
    QTest::newRow("first section of a name counts")
        << QByteArray("[s]\nother=1\n[t]\n[S]\nk=late\n") << "s" << "k" << "DEF";
    // Of two keys that are equal without regard to case, the first wins.
    QTest::newRow("first key of a name counts") << QByteArray("[s]\nk=1\nK=2\n") << "s" << "k" << "1";
    // The last line counts even without a line ending.
    QTest::newRow("no final line ending") << QByteArray("[s]\r\nk=last") << "s" << "k" << "last";
    QTest::newRow("byte order mark") << U8("\xEF\xBB\xBF[服务器配置]\r\n服务器端口=99\r\n") << kSection
                                     << kPort << "99";
}

void TestIniFile::readsValue()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, section);
    QFETCH(QString, ident);
    QFETCH(QString, expected);
    put(content);
    QCOMPARE(TIniFile(m_path).ReadString(section, ident, QStringLiteral("DEF")), expected);
}

void TestIniFile::missingFileGivesDefault()
{
    const TIniFile ini(m_path);
    QCOMPARE(ini.ReadString(kSection, kAddress, QStringLiteral("127.0.0.1")), QStringLiteral("127.0.0.1"));
    QCOMPARE(ini.ReadString(kSection, kPort, QStringLiteral("211")), QStringLiteral("211"));
    QVERIFY(!QFile::exists(m_path)); // reading creates nothing

    // A folder in the file's place reads like a missing file.
    QVERIFY(QDir().mkdir(m_path));
    QCOMPARE(TIniFile(m_path).ReadString(kSection, kPort, QStringLiteral("211")), QStringLiteral("211"));
}

void TestIniFile::writeChangesOnlyItsLine_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("ident");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    // A file that does not exist is created with the section and the key, its lines ending in
    // CRLF.
    QTest::newRow("new file uses CRLF")
        << false << QByteArray() << kSection << kAddress << "10.0.0.5"
        << U8("[服务器配置]\r\n服务器地址=10.0.0.5\r\n");

    // Mixes comments, blank lines and several sections, with the last line lacking an ending, to
    // show that untouched bytes survive.
    const QByteArray mixed = U8("; settings of the lottery client\r\n"
                                "[其他]\r\n"
                                "服务器地址=keep me\r\n"
                                "\r\n"
                                "[服务器配置]\r\n"
                                "; the address\r\n"
                                "服务器地址=127.0.0.1\r\n"
                                "服务器端口=211\r\n"
                                "\r\n"
                                "[最后]\r\n"
                                "z=1");
    QTest::newRow("replace keeps comments and other sections")
        << true << mixed << kSection << kAddress << "10.0.0.5"
        << QByteArray(mixed).replace(U8("服务器地址=127.0.0.1"), U8("服务器地址=10.0.0.5"));
    // The new key goes right after the section's last key, before the blank line that separates
    // the next section.
    QTest::newRow("new key after the section's last key")
        << true << QByteArray(mixed).replace(U8("服务器端口=211\r\n"), "") << kSection << kPort << "8080"
        << QByteArray(mixed).replace(U8("服务器端口=211"), U8("服务器端口=8080"));
    // In a file using LF, the missing ending is added to the last line, then a blank line and the
    // new section follow, all with LF.
    QTest::newRow("new section at the end, file without final ending")
        << true << QByteArray("[a]\nb=c") << kSection << kPort << "211"
        << U8("[a]\nb=c\n\n[服务器配置]\n服务器端口=211\n");
    // An existing final blank line is reused, so no second one is added.
    QTest::newRow("new section after a final blank line")
        << true << QByteArray("[a]\r\nb=c\r\n\r\n") << "s" << "k" << "v"
        << QByteArray("[a]\r\nb=c\r\n\r\n[s]\r\nk=v\r\n");
    // The key goes directly under the header of an empty section, and the blank line after it
    // stays.
    QTest::newRow("empty section gets the key under its header")
        << true << QByteArray("[s]\n\n[t]\nk=other\n") << "s" << "k" << "v"
        << QByteArray("[s]\nk=v\n\n[t]\nk=other\n");
    // A header on the last line without an ending first gets one.
    QTest::newRow("section header is the last line")
        << true << QByteArray("x=1\n[s]") << "s" << "k" << "v" << QByteArray("x=1\n[s]\nk=v\n");
    // The line's spelling, indentation and blanks up to the value are kept; only the value, with
    // its trailing blanks, is replaced.
    QTest::newRow("names as spelled and blanks kept, case-insensitive match")
        << true << QByteArray("[Server]\n  Host =  old value  \nPort=1\n") << "SERVER" << "host" << "new"
        << QByteArray("[Server]\n  Host =  new\nPort=1\n");
    // Each line keeps its own ending, and the last line stays without one.
    QTest::newRow("line ending of the changed line kept")
        << true << QByteArray("[s]\nk=1\r\nj=2") << "s" << "j" << "3" << QByteArray("[s]\nk=1\r\nj=3");
    QTest::newRow("empty value") << true << QByteArray("[s]\nk=1\n") << "s" << "k" << ""
                                 << QByteArray("[s]\nk=\n");
    // Blanks at the ends are written inside quotes, since reading drops unquoted blanks around a
    // value.
    QTest::newRow("blanks at the ends quoted")
        << true << QByteArray("[s]\nk=1\n") << "s" << "k" << " 10.0.0.5 "
        << QByteArray("[s]\nk=\" 10.0.0.5 \"\n");
    QTest::newRow("byte order mark kept")
        << true << U8("\xEF\xBB\xBF[s]\r\nk=1\r\n") << "s" << "k" << "2" << U8("\xEF\xBB\xBF[s]\r\nk=2\r\n");
    // Writing the value already there leaves every byte unchanged.
    QTest::newRow("same value leaves the file as it was")
        << true << mixed << kSection << kPort << "211" << mixed;
}

void TestIniFile::writeChangesOnlyItsLine()
{
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, before);
    QFETCH(QString, section);
    QFETCH(QString, ident);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);
    if (fileExists)
        put(before);
    TIniFile(m_path).WriteString(section, ident, value);
    QCOMPARE(get(), after);
    // A new object reads the written value back, so the bytes on disk parse as intended.
    QCOMPARE(TIniFile(m_path).ReadString(section, ident, QStringLiteral("DEF")), value);
}

void TestIniFile::writeReadsBackExactly_data()
{
    QTest::addColumn<QString>("value");
    // Values that unquoted writing would lose or that reading would misread: blanks, quote
    // characters, '=', text that looks like a comment or a header, and non-ASCII text.
    for (const char *v : {"", " ", "  spaced  ", "\tx", "\"quoted\"", "'x'", "\"", "a=b", "; not a comment",
                          "[not a section]", "中文 值", "\xE3\x80\x80x\xE3\x80\x80"})
        QTest::newRow(v) << QString::fromUtf8(v);
}

void TestIniFile::writeReadsBackExactly()
{
    QFETCH(QString, value);
    put("[s]\nk=old\nj=other\n");
    // The same object that wrote reads back both the changed key and its neighbour.
    TIniFile ini(m_path);
    ini.WriteString(QStringLiteral("s"), QStringLiteral("k"), value);
    QCOMPARE(ini.ReadString(QStringLiteral("s"), QStringLiteral("k"), QStringLiteral("DEF")), value);
    QCOMPARE(ini.ReadString(QStringLiteral("s"), QStringLiteral("j"), QStringLiteral("DEF")),
             QStringLiteral("other"));
}

void TestIniFile::writeIsSeenByAnotherObjectOnTheSameFile()
{
    const TIniFile reader(m_path);
    TIniFile writer(m_path);
    // The reader reads once before the writes, and its later reads still see the written values,
    // so nothing read earlier outlives the file's change.
    QCOMPARE(reader.ReadString(kSection, kAddress, QStringLiteral("127.0.0.1")), QStringLiteral("127.0.0.1"));
    writer.WriteString(kSection, kAddress, QStringLiteral("db.example"));
    writer.WriteString(kSection, kPort, QStringLiteral("2110"));
    QCOMPARE(reader.ReadString(kSection, kAddress, QStringLiteral("127.0.0.1")), QStringLiteral("db.example"));
    QCOMPARE(reader.ReadString(kSection, kPort, QStringLiteral("211")), QStringLiteral("2110"));
}

void TestIniFile::gb18030FileIsReadAndSavedAsGb18030()
{
    // "; 旧注释 é 😀", "[服务器配置]", "服务器地址=10.1.2.3", "服务器端口=211",
    // "[其他]", "x=其他", in GB18030 (😀 takes four bytes there).
    const auto gb = [](const char *hex) { return QByteArray::fromHex(hex); };
    // Spelled in hex so the expected bytes do not come from the encoder that the reader uses.
    const QByteArray file = "; " + gb("BEC9D7A2CACD") + " " + gb("A8A6") + " " + gb("9439FC36") + "\r\n"
                            + "[" + gb("B7FECEF1C6F7C5E4D6C3") + "]\r\n"
                            + gb("B7FECEF1C6F7B5D8D6B7") + "=10.1.2.3\r\n"
                            + gb("B7FECEF1C6F7B6CBBFDA") + "=211\r\n"
                            + "[" + gb("C6E4CBFB") + "]\r\n"
                            + "x=" + gb("C6E4CBFB") + "\r\n";
    put(file);

    TIniFile ini(m_path);
    // Read back as text, the file is decoded as GB18030.
    QCOMPARE(ini.ReadString(kSection, kAddress, QString()), QStringLiteral("10.1.2.3"));
    QCOMPARE(ini.ReadString(QStringLiteral("其他"), QStringLiteral("x"), QString()), QStringLiteral("其他"));

    // Saved in GB18030 again, so that Notepad and the Windows program still
    // read it: only the port's value changes.
    ini.WriteString(kSection, kPort, QStringLiteral("8080"));
    // Only the bytes of the port's value differ; the comment and its four-byte character come
    // through unchanged.
    QCOMPARE(get(), QByteArray(file).replace("=211", "=8080"));
    // A new key in Chinese is written in GB18030 too.
    ini.WriteString(QStringLiteral("其他"), QStringLiteral("名"), QStringLiteral("值"));
    // The other section is the last one, so its new key is appended at the end of the file, with
    // CRLF like the other lines.
    QCOMPARE(get(), QByteArray(file).replace("=211", "=8080") + gb("C3FB") + "=" + gb("D6B5") + "\r\n");
}

// A file in any of the encodings that Windows editors save is read, and a
// write changes only the values written: every other byte, the byte order
// mark and each line's ending stay as they were, new lines in the file's
// encoding.
void TestIniFile::writeKeepsTheEncoding_data()
{
    QTest::addColumn<QByteArray>("bom");
    QTest::addColumn<QString>("encoding");
    QTest::newRow("UTF-8") << QByteArray() << "UTF-8";
    QTest::newRow("UTF-8 with BOM") << U8("\xEF\xBB\xBF") << "UTF-8";
    QTest::newRow("UTF-16 LE with BOM (Notepad's Unicode)") << U8("\xFF\xFE") << "UTF-16LE";
    QTest::newRow("UTF-16 BE with BOM") << U8("\xFE\xFF") << "UTF-16BE";
    QTest::newRow("GB18030") << QByteArray() << "GB18030";
}

void TestIniFile::writeKeepsTheEncoding()
{
    QFETCH(QByteArray, bom);
    QFETCH(QString, encoding);
    // Mostly CRLF, but the last line ends in LF alone, and the address line has blanks around '='.
    const QString before = QStringLiteral("; 服务器配置 — 由记事本保存\r\n"
                                          "[服务器配置]\r\n"
                                          "服务器地址 = 127.0.0.1\r\n"
                                          "服务器端口=211\r\n"
                                          "\r\n"
                                          "[其他]\r\n"
                                          "名称=第一批\n");
    put(bom + Encoded(before, encoding));

    TIniFile ini(m_path);
    QCOMPARE(ini.ReadString(kSection, kAddress, QStringLiteral("DEF")), QStringLiteral("127.0.0.1"));
    QCOMPARE(ini.ReadString(kSection, kPort, QStringLiteral("DEF")), QStringLiteral("211"));
    QCOMPARE(ini.ReadString(QStringLiteral("其他"), QStringLiteral("名称"), QStringLiteral("DEF")),
             QStringLiteral("第一批"));

    // Two replacements, a new key in an existing section and a new section, all through one
    // object.
    ini.WriteString(kSection, kAddress, QStringLiteral("10.0.0.5"));
    ini.WriteString(kSection, kPort, QStringLiteral("2110"));
    ini.WriteString(kSection, QStringLiteral("备注"), QStringLiteral("新值"));
    ini.WriteString(QStringLiteral("新节"), QStringLiteral("k"), QStringLiteral("v"));
    // The new key lands after the port line, before the blank line; the LF-only last line stays as
    // it was, and the new section's lines use CRLF.
    const QString after = QStringLiteral("; 服务器配置 — 由记事本保存\r\n"
                                         "[服务器配置]\r\n"
                                         "服务器地址 = 10.0.0.5\r\n"
                                         "服务器端口=2110\r\n"
                                         "备注=新值\r\n"
                                         "\r\n"
                                         "[其他]\r\n"
                                         "名称=第一批\n"
                                         "\r\n"
                                         "[新节]\r\n"
                                         "k=v\r\n");
    // The same byte order mark, if any, and the same encoding as before.
    QCOMPARE(get(), bom + Encoded(after, encoding));

    // A fresh object reads all four written values back.
    const TIniFile again(m_path);
    QCOMPARE(again.ReadString(kSection, kAddress, QStringLiteral("DEF")), QStringLiteral("10.0.0.5"));
    QCOMPARE(again.ReadString(kSection, kPort, QStringLiteral("DEF")), QStringLiteral("2110"));
    QCOMPARE(again.ReadString(kSection, QStringLiteral("备注"), QStringLiteral("DEF")), QStringLiteral("新值"));
    QCOMPARE(again.ReadString(QStringLiteral("新节"), QStringLiteral("k"), QStringLiteral("DEF")),
             QStringLiteral("v"));
}

void TestIniFile::refusedWriteNamesTheFile_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<bool>("makeParentAFile");
    QTest::addColumn<QString>("problem"); // what the message says went wrong
    QTest::addColumn<QString>("remedy");  // and what to do
    // %1 in the problem text stands for the temporary folder's path, filled in when the message is
    // checked.
    QTest::newRow("parent folder missing") << "missing/Marlowin.ini" << false << "“%1/missing”不存在"
                                           << "请先建立该文件夹，然后重试";
    QTest::newRow("parent is a file") << "plain/Marlowin.ini" << true << "“%1/plain”是一个文件，不是文件夹"
                                      << "请移走或改名这个文件，然后重试";
    QTest::newRow("file is a folder") << "folder" << false << "该位置已有一个同名的文件夹"
                                      << "请移走或改名这个文件夹，然后重试";
}

void TestIniFile::refusedWriteNamesTheFile()
{
    QFETCH(QString, relativePath);
    QFETCH(bool, makeParentAFile);
    QFETCH(QString, problem);
    QFETCH(QString, remedy);
    const QString path = m_dir->filePath(relativePath);
    // Puts an empty file named plain where the parent folder should be.
    if (makeParentAFile) {
        QFile parent(m_dir->filePath(QStringLiteral("plain")));
        QVERIFY(parent.open(QIODevice::WriteOnly));
    }
    // Puts a folder at the file's own path.
    if (relativePath == QLatin1String("folder"))
        QVERIFY(QDir(m_dir->path()).mkdir(relativePath));

    TIniFile ini(path);
    try {
        ini.WriteString(kSection, kAddress, QStringLiteral("10.0.0.5"));
        QFAIL("the write was not refused");
    } catch (const EIniFileException &e) {
        // The message names the full path, then gives the problem, then ends with a Chinese full
        // stop and the remedy.
        QVERIFY2(e.Message().startsWith(QStringLiteral("无法写入配置文件“%1”：").arg(path)), qPrintable(e.Message()));
        QVERIFY2(e.Message().contains(problem.arg(m_dir->path())), qPrintable(e.Message()));
        QVERIFY2(e.Message().endsWith(u'。' + remedy), qPrintable(e.Message()));
    }
    // The refused write leaves nothing to read, so the default comes back.
    QCOMPARE(ini.ReadString(kSection, kAddress, QStringLiteral("127.0.0.1")), QStringLiteral("127.0.0.1"));
}

void TestIniFile::unfitInputIsRefusedAndFileKept_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("ident");
    QTest::addColumn<QString>("value");
    // Each input would change the file's structure: a line break could start a new header or key,
    // '=' would move where the key ends, ']' would close the header early, and an empty key, a key
    // ending in a blank or one starting with ';' could not be read back as written.
    QTest::newRow("line break in value") << "s" << "k" << "1\r\n[s]\r\nk=2";
    QTest::newRow("line feed in value") << "s" << "k" << "a\nb";
    QTest::newRow("'=' in key name") << "s" << "k=x" << "v";
    QTest::newRow("']' in section name") << "s]x" << "k" << "v";
    QTest::newRow("empty key name") << "s" << "" << "v";
    QTest::newRow("blank at end of key name") << "s" << "k " << "v";
    QTest::newRow("comment as key name") << "s" << ";k" << "v";
}

void TestIniFile::unfitInputIsRefusedAndFileKept()
{
    QFETCH(QString, section);
    QFETCH(QString, ident);
    QFETCH(QString, value);
    const QByteArray before("[s]\r\nk=1\r\n");
    put(before);
    // The write throws, and the file's bytes stay as they were.
    QVERIFY_THROWS_EXCEPTION(EIniFileException, TIniFile(m_path).WriteString(section, ident, value));
    QCOMPARE(get(), before);
}

void TestIniFile::undecodableFileIsReadButNotRewritten_data()
{
    QTest::addColumn<QByteArray>("before");
    // 0xFF is neither UTF-8 nor GB18030: rewriting would lose that byte.
    QTest::newRow("neither UTF-8 nor GB18030") << QByteArray("[s]\r\nk=1\r\n; \xFF\r\n");
    // The byte order mark promises UTF-8, but the rest does not decode as UTF-8.
    QTest::newRow("UTF-8 byte order mark, then no UTF-8") << QByteArray("\xEF\xBB\xBF[s]\r\nk=1\r\n; \xFF\r\n");
    // A byte order mark and complete UTF-16 text, then one extra byte that is half a code unit.
    QTest::newRow("UTF-16 cut in the middle of a character")
        << QByteArray("\xFF\xFE") + Encoded(QStringLiteral("[s]\r\nk=1\r\n"), QStringLiteral("UTF-16LE")) + "x";
}

void TestIniFile::undecodableFileIsReadButNotRewritten()
{
    QFETCH(QByteArray, before);
    put(before);
    TIniFile ini(m_path);
    // Reading still finds the key that comes before the undecodable bytes.
    QCOMPARE(ini.ReadString(QStringLiteral("s"), QStringLiteral("k"), QStringLiteral("DEF")), QStringLiteral("1"));
    try {
        ini.WriteString(QStringLiteral("s"), QStringLiteral("k"), QStringLiteral("2"));
        QFAIL("the write was not refused");
    } catch (const EIniFileException &e) {
        QVERIFY2(e.Message().contains(m_path), qPrintable(e.Message()));
        QCOMPARE(e.Message(), QStringLiteral("无法写入配置文件“%1”：文件中有无法识别的字符（它不是UTF-8、UTF-16或GB18030"
                                             "编码的文本），改写会丢失这些内容。请用文本编辑器打开该文件，检查内容后"
                                             "另存为UTF-8编码，然后重试")
                                  .arg(m_path));
    }
    // The refused write leaves the file byte for byte as it was.
    QCOMPARE(get(), before);
}

QV_TEST_EACH_FUNCTION_MAIN(TestIniFile, QTEST_QAPP_SETUP(QCoreApplication))
#include "test_inifile.moc"
