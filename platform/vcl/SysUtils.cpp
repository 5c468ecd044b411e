/*
 * Carries out the run-time routines the header declares. StrToInt and StrToIntDef both parse
 * through TryStrToInt; on failure one throws EConvertError and the other returns the fallback.
 * FileWriteProblem tries its causes in a fixed order and returns the first that holds. DateToStr
 * reads the global FormatSettings on each call, so a change to it affects every later date.
 */
#include "platform/vcl/SysUtils.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <limits>

QString ExceptionMessage(const std::exception &e)
{
    // Exception keeps the QString it was built from, so its text comes back unchanged; any other
    // std::exception gives its what() bytes read as UTF-8.
    if (const auto *own = dynamic_cast<const Exception *>(&e))
        return own->Message();
    return QString::fromUtf8(e.what());
}

std::optional<int> TryStrToInt(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    // The "0x" test needs two characters, so "0" alone stays decimal and gives 0. "0x" with
    // nothing after it is caught by the next check.
    if (i < n && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == QLatin1Char('0')
               && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // An empty text, all blanks, a lone sign or a bare prefix reaches here with no digits and
    // gives none.
    if (i >= n)
        return std::nullopt;
    // Hexadecimal texts cover the full 32-bit pattern, as the run-time's reader does.
    const long long limit = base == 16 ? 0xFFFFFFFFLL
                                       : (negative ? 2147483648LL : 2147483647LL);
    long long value = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        if (digit < 0)
            return std::nullopt;
        value = value * base + digit;
        // The check runs after each digit, so the value never grows much past the limit.
        // "2147483648" fails at its last digit, while "-2147483648" is allowed by the larger
        // negative limit.
        if (value > limit)
            return std::nullopt;
    }
    // Hexadecimal text is read as an unsigned 32-bit pattern and then reinterpreted. "$FFFFFFFF"
    // gives 4294967295, whose bits as an int are -1. The sign then negates the signed value, so
    // "-$10" gives -16.
    if (base == 16) {
        const auto bits = static_cast<std::uint32_t>(value);
        const int asSigned = static_cast<int>(bits);
        return negative ? -asSigned : asSigned;
    }
    return static_cast<int>(negative ? -value : value);
}

int StrToInt(const QString &text)
{
    if (auto v = TryStrToInt(text))
        return *v;
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

int StrToIntDef(const QString &text, int fallback)
{
    return TryStrToInt(text).value_or(fallback);
}

QString Trim(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Both loops stop when begin meets end, so a text made only of blanks and control characters
    // gives an empty string; "\t a \n" gives "a".
    while (begin < end && text[begin].unicode() <= 0x20)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

TFileWriteProblem FileWriteProblem(const QString &path, const QString &systemReason)
{
    const QFileInfo target(path);
    const QFileInfo folder(target.absolutePath());
    const QString folderName = QDir::toNativeSeparators(folder.filePath());
    // The checks run from the folder down to the file and then the disk, and the first that holds
    // is returned, so a missing folder is reported before any permission question.
    if (!folder.exists())
        return {QStringLiteral("文件夹“%1”不存在").arg(folderName),
                QStringLiteral("请先建立该文件夹")};
    if (!folder.isDir())
        return {QStringLiteral("“%1”是一个文件，不是文件夹").arg(folderName),
                QStringLiteral("请移走或改名这个文件")};
    if (target.isDir())
        return {QStringLiteral("该位置已有一个同名的文件夹"), QStringLiteral("请移走或改名这个文件夹")};
    if (target.exists() && !target.isWritable())
        return {QStringLiteral("该文件是只读的"), QStringLiteral("请在文件属性中取消“只读”")};
    if (!folder.isWritable())
        return {QStringLiteral("当前用户没有写入文件夹“%1”的权限").arg(folderName),
                QStringLiteral("请以有写入权限的用户运行本程序，或请系统管理员开放该文件夹的写入权限")};
    // The limit counts UTF-8 bytes, so 100 Chinese characters (300 bytes) count as too long.
    if (target.fileName().toUtf8().size() > 255)
        return {QStringLiteral("文件名太长"), QStringLiteral("请改用较短的文件名")};
    const QStorageInfo storage(folder.filePath());
    // A file system that tells no size (a virtual or some network ones) is not full.
    if (storage.isValid() && storage.bytesTotal() > 0 && storage.bytesAvailable() == 0)
        return {QStringLiteral("磁盘空间已满"), QStringLiteral("请清理磁盘，腾出空间")};
    if (storage.isValid() && storage.isReadOnly())
        return {QStringLiteral("该磁盘只能读取，不能写入"), QStringLiteral("请换用可以写入的磁盘")};
    return {QStringLiteral("系统报告：%1").arg(systemReason),
            QStringLiteral("请检查该位置能否写入，必要时请系统管理员处理")};
}

TFormatSettings FormatSettings;

QString DateToStr(const QDate &date)
{
    // The pattern's "/" stands for the date separator; letters mean what Qt's do
    // for dates ("yyyy", "MM", "dd").
    QString pattern = FormatSettings.ShortDateFormat;
    pattern.replace(QLatin1Char('/'), FormatSettings.DateSeparator);
    return date.toString(pattern);
}
