#include "platform/ini/IniFiles.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

#include <optional>
#include <vector>

namespace {

const QByteArray kUtf8Bom("\xEF\xBB\xBF");

// One line of the file: its bytes as found (ending included) and its text
// (decoded, without the ending).
struct Line {
    QByteArray raw;
    QString text;

    QByteArray Ending() const
    {
        if (raw.endsWith("\r\n"))
            return "\r\n";
        return raw.endsWith('\n') ? QByteArray("\n") : QByteArray();
    }
};

struct Document {
    QByteArray bom;          // a UTF-8 byte order mark found at the start, kept as is
    std::vector<Line> lines;
    bool utf8 = true;        // false: read as GB18030, saved whole as UTF-8
    bool decodable = true;   // false: not even GB18030 decodes it cleanly
    QByteArray eol = "\r\n"; // ending for new lines: the file's first one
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
    if (bytes.startsWith(kUtf8Bom)) {
        doc.bom = kUtf8Bom;
        bytes.remove(0, kUtf8Bom.size());
    }

    // Stateless: a character cut off at the end of the file counts as an error.
    constexpr auto flags = QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom;
    QStringDecoder utf8(QStringConverter::Utf8, flags);
    [[maybe_unused]] const QString asUtf8 = utf8.decode(bytes); // sets hasError()
    doc.utf8 = !utf8.hasError();
    QStringDecoder gb18030("GB18030", flags);
    doc.decodable = doc.utf8 || gb18030.isValid();

    // Neither encoding uses the byte 0x0A inside a character, so the lines
    // can be cut before decoding.
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype nl = bytes.indexOf('\n', start);
        const qsizetype end = nl < 0 ? bytes.size() : nl + 1;
        Line line;
        line.raw = bytes.mid(start, end - start);
        const QByteArray content = line.raw.left(line.raw.size() - line.Ending().size());
        if (doc.utf8)
            line.text = QString::fromUtf8(content);
        else if (doc.decodable)
            line.text = gb18030.decode(content);
        doc.lines.push_back(std::move(line));
        start = end;
    }
    if (!doc.utf8 && gb18030.hasError())
        doc.decodable = false;
    for (const Line &line : doc.lines) {
        if (!line.Ending().isEmpty()) {
            doc.eol = line.Ending();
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
    const QString failure = QStringLiteral("Unable to write to %1").arg(m_fileName);
    const auto refuse = [&](const QString &reason) {
        throw EIniFileException(failure + QStringLiteral(": ") + reason);
    };

    const auto hasLineBreak = [](const QString &s) {
        return s.contains(u'\n') || s.contains(u'\r');
    };
    if (section.isEmpty() || TrimBlanks(section) != section || hasLineBreak(section)
        || section.contains(u']'))
        refuse(QStringLiteral("invalid section name \"%1\"").arg(section));
    if (ident.isEmpty() || TrimBlanks(ident) != ident || hasLineBreak(ident)
        || ident.contains(u'=') || ident.startsWith(u'[') || IsComment(ident))
        refuse(QStringLiteral("invalid key name \"%1\"").arg(ident));
    if (hasLineBreak(value))
        refuse(QStringLiteral("the value holds a line break"));

    Document doc;
    if (QFile::exists(m_fileName)) {
        std::optional<Document> found = Load(m_fileName);
        if (!found)
            refuse(QStringLiteral("the file cannot be read"));
        if (!found->decodable)
            refuse(QStringLiteral("the file is neither UTF-8 nor GB18030 text"));
        doc = std::move(*found);
    }

    const QString keyLine = ident + u'=' + StoredValue(value);
    const auto newLine = [&](const QString &text) { return Line{text.toUtf8() + doc.eol, text}; };
    // Gives a line that ends the file without a line ending one, so that a
    // line can follow it.
    const auto endLine = [&](std::size_t i) {
        if (doc.lines[i].Ending().isEmpty())
            doc.lines[i].raw += doc.eol;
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
            const QString text = line.text.left(valueStart) + StoredValue(value);
            const QByteArray ending = line.Ending();
            line = Line{text.toUtf8() + ending, text};
            replaced = true;
        }
    }

    if (!replaced && header) {
        const std::size_t after = lastKey ? *lastKey : *header;
        endLine(after);
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(after + 1),
                         newLine(keyLine));
    } else if (!replaced) {
        if (!doc.lines.empty()) {
            endLine(doc.lines.size() - 1);
            if (!TrimBlanks(doc.lines.back().text).isEmpty())
                doc.lines.push_back(newLine(QString()));
        }
        doc.lines.push_back(newLine(u'[' + section + u']'));
        doc.lines.push_back(newLine(keyLine));
    }

    QByteArray bytes = doc.bom;
    for (const Line &line : doc.lines)
        bytes += doc.utf8 ? line.raw : line.text.toUtf8() + line.Ending();

    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly))
        refuse(file.errorString());
    if (file.write(bytes) != bytes.size())
        refuse(file.errorString());
    if (!file.commit())
        refuse(file.errorString());
}
