#pragma once
// Reads a workbook back with an independent reader (tests/excel/read_xlsx.py
// under Debian's python3, openpyxl). A test target that includes this defines
// QV_XLSX_READER as the script's path.

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>

#include <stdexcept>

namespace qv::test {

// The reader's JSON of the workbook; throws std::runtime_error with the
// reader's error text when it cannot read the file.
inline QJsonObject ReadWorkbook(const QString &path)
{
    QProcess reader;
    reader.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(QV_XLSX_READER), path});
    if (!reader.waitForFinished(60000) || reader.exitCode() != 0)
        throw std::runtime_error("reading " + path.toStdString() + " failed: " +
                                 reader.readAllStandardError().toStdString());
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
}

// One property of a cell ("value" unless named) as text; a number as its
// shortest decimal form.
inline QString CellText(const QJsonObject &book, const char *ref, const char *what = "value")
{
    const QJsonValue v = book[QStringLiteral("cells")].toObject()[QLatin1String(ref)].toObject()[QLatin1String(what)];
    return v.isDouble() ? QString::number(v.toDouble()) : v.toString();
}

} // namespace qv::test
