#pragma once
// Run-time routines and exception classes the system relies on: the base
// exception, conversion errors, the integer text rule and trimming.

#include <QString>
#include <optional>
#include <stdexcept>
#include <string>

// The base exception class: carries a message text.
class Exception : public std::runtime_error {
public:
    explicit Exception(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &Message() const { return m_message; }

private:
    QString m_message;
};

// A text that does not convert to the asked type.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// An operation that is not valid in the object's present state.
class EInvalidOperation : public Exception {
public:
    using Exception::Exception;
};

// The message of any exception as the default handler shows it.
QString ExceptionMessage(const std::exception &e);

// The integer text rule: optional leading blanks (U+0020 only), an optional
// sign, then decimal digits, or hexadecimal digits behind "$" or "0x"/"0X",
// and nothing after them, within the signed 32-bit range.
std::optional<int> TryStrToInt(const QString &text);
// Throws EConvertError "'<text>' is not a valid integer value".
int StrToInt(const QString &text);
int StrToIntDef(const QString &text, int fallback);

// Removes the characters U+0000 to U+0020 at both ends.
QString Trim(const QString &text);

// Why a file cannot be written at `path` and what the person can do about
// it, in Chinese without a final stop: the folder missing, a folder or a
// read-only file in the way, no write permission, a full or read-only disk,
// a name too long. `systemReason` (the system's own text) when none of these
// applies.
struct TFileWriteProblem {
    QString problem;
    QString remedy;
};
TFileWriteProblem FileWriteProblem(const QString &path, const QString &systemReason);

// The process's date and time formats, in the run-time's pattern notation
// ("nn" is the minutes).
struct TFormatSettings {
    QString LongDateFormat = QStringLiteral("yyyy-MM-dd");
    QString ShortDateFormat = QStringLiteral("yyyy-MM-dd");
    QString LongTimeFormat = QStringLiteral("hh:nn:ss");
    QString ShortTimeFormat = QStringLiteral("hh:nn:ss");
    QChar DateSeparator = QLatin1Char('-');
    QChar TimeSeparator = QLatin1Char(':');
};
extern TFormatSettings FormatSettings;

class QDate;
// A date in the short date format.
QString DateToStr(const QDate &date);
