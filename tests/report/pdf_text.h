#pragma once
// Reading a printed report back with poppler's pdftotext.
//
// Qt's PDF writer maps each glyph back to the lowest code point that the
// font's character map gives it. In the CJK fonts a radical (U+2E80 to
// U+2FDF) shares its glyph with the ideograph, so "小" reads back as the
// radical "⼩" though the paper shows the same glyph. UnifyRadicals turns
// such radicals back into the ideograph that shares their glyph in the font.

#include <QFont>
#include <QHash>
#include <QProcess>
#include <QRawFont>
#include <QStringList>
#include <stdexcept>

namespace qv::test {

inline QString UnifyRadicals(const QString &text)
{
    static const QHash<QChar, QChar> toIdeograph = [] {
        QHash<QChar, QChar> map;
        QString ideographs;
        for (char16_t c = 0x4E00; c <= 0x9FFF; ++c)
            ideographs += QChar(c);
        for (bool bold : {false, true}) {
            QFont font(QStringLiteral("Noto Serif CJK SC"));
            font.setBold(bold);
            const QRawFont raw = QRawFont::fromFont(font);
            const QList<quint32> glyphs = raw.glyphIndexesForString(ideographs);
            QHash<quint32, QChar> byGlyph;
            for (qsizetype i = 0; i < glyphs.size(); ++i)
                if (glyphs[i] && !byGlyph.contains(glyphs[i]))
                    byGlyph.insert(glyphs[i], ideographs[i]);
            for (char16_t c = 0x2E80; c <= 0x2FDF; ++c) {
                const quint32 glyph = raw.glyphIndexesForString(QString(QChar(c))).value(0);
                if (glyph && byGlyph.contains(glyph))
                    map.insert(QChar(c), byGlyph.value(glyph));
            }
        }
        return map;
    }();
    QString out = text;
    for (QChar &c : out)
        c = toIdeograph.value(c, c);
    return out;
}

// Output of a tool; throws when it cannot run or fails.
inline QString RunTool(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error((program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAllStandardError()))
                                     .toStdString());
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The text of a PDF, radicals unified; extra arguments go to pdftotext
// before the file name (e.g. -layout, or -bbox with -f/-l for one page).
inline QString PdfText(const QString &pdf, QStringList args)
{
    args << pdf << QStringLiteral("-");
    return UnifyRadicals(RunTool(QStringLiteral("pdftotext"), args));
}

} // namespace qv::test
