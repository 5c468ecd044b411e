#include "platform/ini/IniFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <optional>
#include <vector>

namespace {

// The encodings a file is read in and written back in. A byte order mark
// decides; without one the file is UTF-8 when it decodes as UTF-8, else
// GB18030 (what Windows calls "ANSI" on a Chinese system).
enum class Encoding { Utf8, Gb18030, Utf16LE, Utf16BE };

struct ByteOrderMark {
    QByteArray bytes;
    Encoding encoding;
};

const ByteOrderMark kByteOrderMarks[] = {
    {QByteArray("\xEF\xBB\xBF"), Encoding::Utf8},
    {QByteArray("\xFF\xFE"), Encoding::Utf16LE},
    {QByteArray("\xFE\xFF"), Encoding::Utf16BE},
};

QStringConverter::Encoding QtEncoding(Encoding e)
{
    switch (e) {
    case Encoding::Utf16LE: return QStringConverter::Utf16LE;
    case Encoding::Utf16BE: return QStringConverter::Utf16BE;
    default: return QStringConverter::Utf8;
    }
}

// Stateless: a character cut off at the end counts as an error. A byte order
// mark inside the text stays a character.
constexpr auto kConverterFlags =
    QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom;

QStringDecoder DecoderFor(Encoding e)
{
    return e == Encoding::Gb18030 ? QStringDecoder("GB18030", kConverterFlags)
                                  : QStringDecoder(QtEncoding(e), kConverterFlags);
}

QStringEncoder EncoderFor(Encoding e)
{
    return e == Encoding::Gb18030 ? QStringEncoder("GB18030", kConverterFlags)
                                  : QStringEncoder(QtEncoding(e), kConverterFlags);
}

// One line of the file: its bytes as found (ending included), its text
// (decoded, without the ending) and its ending ("\r\n", "\n" or none).
struct Line {
    QByteArray raw;
    QString text;
    QString ending;
};

struct Document {
    QByteArray bom;          // the byte order mark found at the start, kept as is
    Encoding encoding = Encoding::Utf8;
    std::vector<Line> lines;
    bool decodable = true;   // false: the bytes are not clean text of the encoding
    QString eol = QStringLiteral("\r\n"); // ending for new lines: the file's first one

    QByteArray Encode(const QString &text) const
    {
        QStringEncoder encoder = EncoderFor(encoding);
        return encoder.encode(text);
    }
    // A line made by the program, in the file's encoding.
    Line MakeLine(const QString &text, const QString &ending) const
    {
        return Line{Encode(text + ending), text, ending};
    }
};

bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

QString TrimBlanks(const QString &s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && IsBlank(s[begin]))
        ++begin;
    while (end > begin && IsBlank(s[end - 1]))
        --end;
    return s.mid(begin, end - begin);
}

bool IsWrappedInQuotes(const QString &s)
{
    return s.size() >= 2 && (s.front() == u'"' || s.front() == u'\'') && s.back() == s.front();
}

bool SameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The name of a "[name]" header line, or nothing for any other line.
std::optional<QString> SectionOf(const QString &text)
{
    const QString t = TrimBlanks(text);
    if (!t.startsWith(u'['))
        return std::nullopt;
    const qsizetype close = t.indexOf(u']');
    if (close < 0)
        return std::nullopt;
    return TrimBlanks(t.mid(1, close - 1));
}

bool IsComment(const QString &text)
{
    const QString t = TrimBlanks(text);
    return t.startsWith(u';') || t.startsWith(u'#');
}

// The position of the '=' of a "name=value" line, or -1.
qsizetype EqualsOf(const QString &text)
{
    if (IsComment(text) || SectionOf(text))
        return -1;
    return text.indexOf(u'=');
}

QString KeyName(const QString &text, qsizetype equals)
{
    return TrimBlanks(text.left(equals));
}

QString KeyValue(const QString &text, qsizetype equals)
{
    QString v = TrimBlanks(text.mid(equals + 1));
    if (IsWrappedInQuotes(v))
        v = v.mid(1, v.size() - 2);
    return v;
}

// The value as it is put after the '=': quoted where reading would change it.
QString StoredValue(const QString &value)
{
    const bool needsQuotes = !value.isEmpty()
                             && (IsBlank(value.front()) || IsBlank(value.back())
                                 || IsWrappedInQuotes(value));
    return needsQuotes ? u'"' + value + u'"' : value;
}

// Cuts the text into lines after each line feed, keeping each line's bytes.
// A line feed is the code unit 0x0A: one byte in UTF-8 and GB18030 (neither
// uses that byte inside a character), two in UTF-16.
void SplitLines(Document &doc, const QByteArray &bytes)
{
    const bool utf16 = doc.encoding == Encoding::Utf16LE || doc.encoding == Encoding::Utf16BE;
    const QByteArray lineFeed = !utf16 ? QByteArray("\n")
        : doc.encoding == Encoding::Utf16LE ? QByteArray("\n\0", 2)
                                            : QByteArray("\0\n", 2);
    QStringDecoder decoder = DecoderFor(doc.encoding);
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype found = bytes.indexOf(lineFeed, start);
        while (utf16 && found >= 0 && (found - start) % 2 != 0) // not on a code unit boundary
            found = bytes.indexOf(lineFeed, found + 1);
        const qsizetype end = found < 0 ? bytes.size() : found + lineFeed.size();
        Line line;
        line.raw = bytes.mid(start, end - start);
        QString text = decoder.decode(line.raw);
        if (text.endsWith(u"\r\n"))
            line.ending = QStringLiteral("\r\n");
        else if (text.endsWith(u'\n'))
            line.ending = QStringLiteral("\n");
        text.chop(line.ending.size());
        line.text = std::move(text);
        doc.lines.push_back(std::move(line));
        start = end;
    }
    if (decoder.hasError() || (utf16 && bytes.size() % 2 != 0))
        doc.decodable = false;
}

// Reads and splits the file; nothing when it is missing or unreadable.
std::optional<Document> Load(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;

    Document doc;
    bool marked = false;
    for (const ByteOrderMark &mark : kByteOrderMarks) {
        if (bytes.startsWith(mark.bytes)) {
            doc.bom = mark.bytes;
            doc.encoding = mark.encoding;
            bytes.remove(0, mark.bytes.size());
            marked = true;
            break;
        }
    }
    if (!marked) {
        QStringDecoder utf8(QStringConverter::Utf8, kConverterFlags);
        [[maybe_unused]] const QString asUtf8 = utf8.decode(bytes); // sets hasError()
        doc.encoding = utf8.hasError() ? Encoding::Gb18030 : Encoding::Utf8;
    }
    if (!DecoderFor(doc.encoding).isValid())
        doc.decodable = false;
    else
        SplitLines(doc, bytes);
    for (const Line &line : doc.lines) {
        if (!line.ending.isEmpty()) {
            doc.eol = line.ending;
            break;
        }
    }
    return doc;
}

} // namespace

TIniFile::TIniFile(const QString &fileName)
    : m_fileName(fileName)
{
}

QString TIniFile::ReadString(const QString &section, const QString &ident,
                             const QString &defaultValue) const
{
    const std::optional<Document> doc = Load(m_fileName);
    if (!doc)
        return defaultValue;
    bool inSection = false;
    for (const Line &line : doc->lines) {
        if (const auto name = SectionOf(line.text)) {
            if (inSection)
                break; // only the first section of that name counts
            inSection = SameName(*name, section);
            continue;
        }
        if (!inSection)
            continue;
        const qsizetype equals = EqualsOf(line.text);
        if (equals >= 0 && SameName(KeyName(line.text, equals), ident))
            return KeyValue(line.text, equals);
    }
    return defaultValue;
}

void TIniFile::WriteString(const QString &section, const QString &ident, const QString &value)
{
    // "Cannot write <file>: what happened. What to do"; the file is left as it was.
    const auto refuse = [&](const QString &problem, const QString &remedy) {
        throw EIniFileException(QStringLiteral("无法写入配置文件“%1”：%2。%3")
                                    .arg(m_fileName, problem, remedy));
    };
    const auto refuseFileSystem = [&](const QString &systemReason) {
        const TFileWriteProblem why = FileWriteProblem(m_fileName, systemReason);
        refuse(why.problem, why.remedy + QStringLiteral("，然后重试"));
    };
    const auto refuseInput = [&](const QString &problem) {
        refuse(problem, QStringLiteral("文件没有改动"));
    };

    const auto hasLineBreak = [](const QString &s) {
        return s.contains(u'\n') || s.contains(u'\r');
    };
    if (section.isEmpty() || TrimBlanks(section) != section || hasLineBreak(section)
        || section.contains(u']'))
        refuseInput(QStringLiteral("节名“%1”不能用作配置文件的节名").arg(section));
    if (ident.isEmpty() || TrimBlanks(ident) != ident || hasLineBreak(ident)
        || ident.contains(u'=') || ident.startsWith(u'[') || IsComment(ident))
        refuseInput(QStringLiteral("“%1”不能用作配置文件的键名").arg(ident));
    if (hasLineBreak(value))
        refuseInput(QStringLiteral("要写入的值中含有换行，配置文件的一行放不下它"));

    Document doc;
    if (QFile::exists(m_fileName)) {
        std::optional<Document> found = Load(m_fileName);
        if (!found && QFileInfo(m_fileName).isDir())
            refuseFileSystem(QString());
        if (!found)
            refuse(QStringLiteral("该文件无法读取"),
                   QStringLiteral("请确认当前用户有权读取和修改该文件，然后重试"));
        if (!found->decodable)
            refuse(QStringLiteral("文件中有无法识别的字符（它不是UTF-8、UTF-16或GB18030编码的文本），"
                                  "改写会丢失这些内容"),
                   QStringLiteral("请用文本编辑器打开该文件，检查内容后另存为UTF-8编码，然后重试"));
        doc = std::move(*found);
    }

    const QString keyLine = ident + u'=' + StoredValue(value);
    // Gives a line that ends the file without a line ending one, so that a
    // line can follow it.
    const auto endLine = [&](std::size_t i) {
        Line &line = doc.lines[i];
        if (line.ending.isEmpty()) {
            line.raw += doc.Encode(doc.eol);
            line.ending = doc.eol;
        }
    };

    std::optional<std::size_t> header;
    std::optional<std::size_t> lastKey;
    bool replaced = false;
    for (std::size_t i = 0; i < doc.lines.size() && !replaced; ++i) {
        Line &line = doc.lines[i];
        if (const auto name = SectionOf(line.text)) {
            if (header)
                break;
            if (SameName(*name, section))
                header = i;
            continue;
        }
        if (!header)
            continue;
        const qsizetype equals = EqualsOf(line.text);
        if (equals < 0)
            continue;
        lastKey = i;
        if (SameName(KeyName(line.text, equals), ident)) {
            // Keep the name as spelled and the blanks after '='; replace the rest.
            qsizetype valueStart = equals + 1;
            while (valueStart < line.text.size() && IsBlank(line.text[valueStart]))
                ++valueStart;
            line = doc.MakeLine(line.text.left(valueStart) + StoredValue(value), line.ending);
            replaced = true;
        }
    }

    if (!replaced && header) {
        const std::size_t after = lastKey ? *lastKey : *header;
        endLine(after);
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(after + 1),
                         doc.MakeLine(keyLine, doc.eol));
    } else if (!replaced) {
        if (!doc.lines.empty()) {
            endLine(doc.lines.size() - 1);
            if (!TrimBlanks(doc.lines.back().text).isEmpty())
                doc.lines.push_back(doc.MakeLine(QString(), doc.eol));
        }
        doc.lines.push_back(doc.MakeLine(u'[' + section + u']', doc.eol));
        doc.lines.push_back(doc.MakeLine(keyLine, doc.eol));
    }

    // Every other line goes back as the bytes it was read as.
    QByteArray bytes = doc.bom;
    for (const Line &line : doc.lines)
        bytes += line.raw;

    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly))
        refuseFileSystem(file.errorString());
    if (file.write(bytes) != bytes.size())
        refuseFileSystem(file.errorString());
    if (!file.commit())
        refuseFileSystem(file.errorString());
}
