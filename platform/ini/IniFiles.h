#pragma once
// Private-profile INI files: "[section]" header lines, then "name=value"
// lines. Every read and every write goes straight to the file.
//
// Reading: section and key names compare case-insensitively; blanks (space,
// tab) around names, around '=' and around the value are ignored, and a
// value wrapped in a pair of double or single quotes loses them. Lines whose
// first non-blank character is ';' or '#' are comments. The first matching
// section and key count. A missing or unreadable file, section or key gives
// the default.
//
// Writing: changes only the key's own line (or adds one line, a section
// header and a line, at the end of the section or the file) and keeps every
// other byte of the file, including comments and each line's ending. New
// lines take the file's line-ending style; a new file uses CRLF, as on the
// platform the file format comes from. A value with blanks at either end, or
// one already wrapped in quotes, is written in double quotes so that it
// reads back exactly. The file is replaced atomically, so a failed write
// leaves it as it was.
//
// Encodings: a byte order mark says UTF-8, UTF-16 LE or UTF-16 BE (what
// Notepad saves as "Unicode"); without one the file is UTF-8 when it decodes
// as UTF-8, else GB18030. A write keeps the file's encoding and its byte
// order mark; a new file is UTF-8 without one. A file that is not clean text
// of its encoding is read as far as it goes, but never rewritten.

#include "platform/vcl/SysUtils.h"

#include <QString>

// A write that cannot be carried out; the message names the file and says,
// in Chinese, what went wrong and what to do.
class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

class TIniFile {
public:
    explicit TIniFile(const QString &fileName);

    QString ReadString(const QString &section, const QString &ident,
                       const QString &defaultValue) const;
    // Throws EIniFileException when the file cannot be written, or when a
    // name or the value would not fit on one line of its kind.
    void WriteString(const QString &section, const QString &ident, const QString &value);

private:
    QString m_fileName;
};
