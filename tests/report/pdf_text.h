#pragma once
// Reading a printed report back with poppler's pdftotext, as it is: the text
// layer must hold the very characters that were printed.

#include <QProcess>
#include <QStringList>
#include <stdexcept>

namespace qv::test {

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

// The text of a PDF; extra arguments go to pdftotext before the file name
// (e.g. -layout, or -bbox with -f/-l for one page).
inline QString PdfText(const QString &pdf, QStringList args)
{
    args << pdf << QStringLiteral("-");
    return RunTool(QStringLiteral("pdftotext"), args);
}

} // namespace qv::test
