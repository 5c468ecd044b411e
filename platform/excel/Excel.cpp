/*
 * Models a spreadsheet application's object tree (Application, Workbooks, Workbook, Worksheet,
 * Range, Borders) in memory and writes a workbook to an .xlsx file with libxlsxwriter at SaveAs.
 * Each handle holds the shared AppState plus a raw pointer to its book or sheet. Every member
 * first passes checkReference, which refuses once Quit has run, because Quit frees the books those
 * raw pointers point into. Cells are kept sorted by row and column; at saving, SheetWriter merges
 * them with the row alignments and the ruled rectangles in row order. The file is written beside
 * its destination and renamed onto it once complete.
 */
#include "platform/excel/Excel.h"
#include "platform/vcl/SysUtils.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <QTemporaryFile>

#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

// The QString is kept alongside what() so callers get the message without converting it back from
// UTF-8.
EOleException::EOleException(const QString &message)
    : std::runtime_error(message.toStdString()), m_message(message)
{
}

namespace Excel {
namespace detail {

// Sheet limits of the xlsx format: rows, columns, characters in one cell, and column width.
constexpr int kMaxRows = 1048576;
constexpr int kMaxColumns = 16384;
constexpr int kMaxTextLength = 32767;
constexpr double kMaxColumnWidth = 255;
// A ruled rectangle is written cell by cell; beyond this it would make a
// file nobody wants and take minutes, so it is refused.
constexpr long long kMaxRuledCells = 1LL << 24;

// The enumerator values index SheetWriter::m_formats, so kAlignCount must equal the number of
// enumerators.
enum class Align : unsigned char { General, Left, Centre, Right };
constexpr int kAlignCount = 4;

// One cell's value. The sheet's cells lie in one vector ordered by row and
// column (the export writes them in that order, so a put appends), their
// texts in one buffer: a few allocations for the whole sheet, not one per
// cell.
struct CellValue {
    // Used as the length to mark a number; no text in the buffer can have that length.
    static constexpr std::size_t kNumber = std::size_t(-1);
    int row;
    int column;
    double number;
    std::size_t offset; // of the text, NUL-terminated, in SheetState::text
    std::size_t length; // kNumber for a number

    bool isNumber() const { return length == kNumber; }
    // Orders cells by row, then column; find relies on this ordering for its binary search.
    bool before(int r, int c) const { return row < r || (row == r && column < c); }
};

struct BorderRect {
    int row1, column1, row2, column2;
    bool lines;
};

struct SheetState {
    QString name;
    std::vector<CellValue> cells;
    std::vector<char> text; // UTF-8
    std::map<int, Align> rowAligns;
    std::map<int, double> widths;
    // ruled() gives this effect by scanning the covering rectangles from the last one back.
    std::vector<BorderRect> borders; // later ones win where they overlap

    // The position of cell (r, c), or where it would go.
    std::vector<CellValue>::iterator find(int r, int c)
    {
        // Fast path for the usual order of puts: a cell beyond the last one, such as (1,3) after
        // (1,1) and (1,2), appends without a search.
        if (cells.empty() || cells.back().before(r, c))
            return cells.end();
        // Binary search for the first cell that is not before (r, c): either that cell itself or
        // the insertion point.
        return std::partition_point(cells.begin(), cells.end(),
                                    [&](const CellValue &v) { return v.before(r, c); });
    }
    static bool at(std::vector<CellValue>::iterator it, const std::vector<CellValue> &all, int r,
                   int c)
    {
        // Tells whether find landed on the exact cell or only on the place it would take.
        return it != all.end() && it->row == r && it->column == c;
    }
};

struct BookState {
    std::vector<std::unique_ptr<SheetState>> sheets;
};

struct AppState {
    // Set false by Quit; checkReference then refuses every call made through any handle.
    bool running = true;
    bool displayAlerts = true;
    std::vector<std::unique_ptr<BookState>> books;
    // Points into books: Add sets it to the newest book, and Quit sets it to null.
    BookState *active = nullptr;
};

} // namespace detail

using namespace detail;

namespace {

[[noreturn]] void fail(const QString &message) { throw EOleException(message); }

void checkReference(const std::shared_ptr<AppState> &app, const char *member)
{
    // A null state is a handle made without an application behind it.
    if (!app)
        fail(QStringLiteral("%1：对象引用没有设置，无法调用").arg(QLatin1String(member)));
    if (!app->running)
        fail(QStringLiteral("%1：电子表格程序已经退出，无法再调用").arg(QLatin1String(member)));
}

void checkRow(const char *member, int row)
{
    if (row < 1 || row > kMaxRows)
        fail(QStringLiteral("%1：行号%2超出了工作表的范围（1到%3）")
                 .arg(QLatin1String(member)).arg(row).arg(kMaxRows));
}

void checkColumn(const char *member, int column)
{
    if (column < 1 || column > kMaxColumns)
        fail(QStringLiteral("%1：列号%2超出了工作表的范围（1到%3）")
                 .arg(QLatin1String(member)).arg(column).arg(kMaxColumns));
}

// A decimal number as data entry reads one: blanks around it, an optional
// sign, digits with at most one decimal point, an optional exponent.
bool readNumber(QStringView text, double &number)
{
    // Only spaces are trimmed; a tab or another blank keeps the input a text.
    qsizetype begin = 0, end = text.size();
    while (begin < end && text[begin] == u' ')
        ++begin;
    while (end > begin && text[end - 1] == u' ')
        --end;
    if (begin == end)
        return false;
    std::string ascii;
    ascii.reserve(end - begin);
    qsizetype i = begin;
    auto isDigit = [&](qsizetype k) { return k < end && text[k] >= u'0' && text[k] <= u'9'; };
    // A plus sign is dropped because std::from_chars does not accept a leading '+'.
    if (text[i] == u'+' || text[i] == u'-') {
        if (text[i] == u'-')
            ascii += '-';
        ++i;
    }
    // Digits are counted on both sides of the point, so ".5" and "5." are numbers and "." alone is
    // not.
    int digits = 0;
    while (isDigit(i)) {
        ascii += char(text[i++].unicode());
        ++digits;
    }
    if (i < end && text[i] == u'.') {
        ascii += '.';
        ++i;
        while (isDigit(i)) {
            ascii += char(text[i++].unicode());
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    // An exponent needs at least one digit: "1e" and "1e+" stay texts, "1e+5" is a number.
    if (i < end && (text[i] == u'e' || text[i] == u'E')) {
        ascii += 'e';
        ++i;
        if (i < end && (text[i] == u'+' || text[i] == u'-'))
            ascii += char(text[i++].unicode());
        if (!isDigit(i))
            return false;
        while (isDigit(i))
            ascii += char(text[i++].unicode());
    }
    // Anything left over, as in "12abc" or "1,000", makes the whole input a text.
    if (i != end)
        return false;
    double value = 0;
    auto [ptr, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    // An out-of-range value such as "1e400" makes from_chars report an error, so it stays a text.
    if (ec != std::errc() || ptr != ascii.data() + ascii.size() || !std::isfinite(value))
        return false;
    // "-0" and "-0.0" are stored as plain 0.
    number = value == 0 ? 0.0 : value; // no negative zero
    return true;
}

QString validSheetName(const QString &name)
{
    const auto bad = [&](const QString &why) {
        fail(QStringLiteral("Name：工作表名“%1”%2").arg(name, why));
    };
    // Counted in code points, so a character outside the Basic Multilingual Plane counts as one,
    // not two.
    const qsizetype length = name.toUcs4().size();
    if (length < 1 || length > 31)
        bad(QStringLiteral("必须有1到31个字符"));
    for (QChar ch : name) {
        if (QStringView(u"[]:*?/\\").contains(ch))
            bad(QStringLiteral("不能含有 [ ] : * ? / \\ 中的任何一个"));
    }
    if (name.startsWith(u'\'') || name.endsWith(u'\''))
        bad(QStringLiteral("不能以单引号开头或结尾"));
    return name;
}

Align alignFromCode(int code)
{
    // Both the small codes 1 to 4 and the spreadsheet's own negative constants map onto the same
    // alignments.
    switch (code) {
    case 1: return Align::General;
    case 2: case -4131: return Align::Left;
    case 3: case -4108: return Align::Centre;
    case 4: case -4152: return Align::Right;
    default:
        fail(QStringLiteral("HorizontalAlignment：不支持对齐方式%1（可用1常规、2左对齐、3居中、"
                            "4右对齐）").arg(code));
    }
}

// ---- Saving ------------------------------------------------------------

class SaveError {
public:
    // Carries a failure inside the save; saveWorkbook turns it into an EOleException that names
    // the file.
    QString reason;
};

void check(lxw_error error)
{
    if (error != LXW_NO_ERROR)
        throw SaveError{QString::fromUtf8(lxw_strerror(error))};
}

// Removes the temporary file unless the save went through.
struct TempFile {
    QString path;
    bool kept = false;
    // The destructor runs on every path out of saveWorkbook, including the throws from failSave.
    ~TempFile()
    {
        if (!kept && !path.isEmpty())
            QFile::remove(path);
    }
};

class SheetWriter {
public:
    SheetWriter(lxw_workbook *workbook, lxw_worksheet *worksheet, const SheetState &sheet)
        : m_workbook(workbook), m_worksheet(worksheet), m_sheet(sheet)
    {
    }

    void write()
    {
        // A std::map iterates in key order, so the widths are set column by column before any row
        // is written.
        for (const auto &[column, width] : m_sheet.widths)
            check(worksheet_set_column(m_worksheet, lxw_col_t(column - 1), lxw_col_t(column - 1),
                                       width, nullptr));
        // Rows are visited in order (libxlsxwriter's constant-memory mode
        // needs that): those holding cells or an alignment, and those that a
        // ruled rectangle covers.
        const auto &cells = m_sheet.cells;
        std::size_t next = 0;
        auto align = m_sheet.rowAligns.begin();
        int cursor = 1;
        for (;;) {
            // kNone marks a stream that is used up. For example, cells in rows 2 and 5, an
            // alignment on row 3 and a ruled rectangle on row 4 give the visits 2, 3, 4, 5.
            const int cellRow = next < cells.size() ? cells[next].row : kNone;
            const int alignRow = align != m_sheet.rowAligns.end() ? align->first : kNone;
            const int row = std::min({cellRow, alignRow, nextRuledRow(cursor)});
            if (row == kNone)
                break;
            std::size_t end = next;
            while (end < cells.size() && cells[end].row == row)
                ++end;
            // The alignment iterator advances only when its row is the one being written.
            writeRow(row, alignRow == row ? (align++)->second : Align::General, next, end);
            next = end;
            // The cursor moves past the written row, so nextRuledRow cannot return the same row
            // again.
            cursor = row + 1;
        }
    }

private:
    static constexpr int kNone = std::numeric_limits<int>::max();

    int nextRuledRow(int from) const
    {
        int best = kNone;
        for (const BorderRect &b : m_sheet.borders) {
            // Only rectangles with lines count, and only those not yet passed; max(row1, from) is
            // the first of their rows at or after from. A rectangle over rows 3 to 10 gives 6 when
            // from is 6 and is skipped when from is 11.
            if (b.lines && b.row2 >= from)
                best = std::min(best, std::max(b.row1, from));
        }
        return best;
    }

    // Writes row `row`, whose cells are m_sheet.cells[next, end).
    void writeRow(int row, Align align, std::size_t next, std::size_t end)
    {
        // Rectangles without lines are kept too, since in ruled() a later one of them clears lines
        // set by an earlier one.
        m_covering.clear();
        for (const BorderRect &b : m_sheet.borders) {
            if (b.row1 <= row && row <= b.row2)
                m_covering.push_back(&b);
        }
        // Only a non-General alignment gives the row a format; a General row keeps the default.
        if (align != Align::General)
            check(worksheet_set_row(m_worksheet, lxw_row_t(row - 1), LXW_DEF_ROW_HEIGHT,
                                    format(align, false)));
        int cursor = 1;
        for (;;) {
            const int cellColumn = next < end ? m_sheet.cells[next].column : kNone;
            const int column = std::min(cellColumn, nextRuledColumn(cursor));
            if (column == kNone)
                break;
            // A cell is passed only when its column is the one chosen; otherwise this is a ruled
            // empty cell.
            const CellValue *cell = cellColumn == column ? &m_sheet.cells[next++] : nullptr;
            writeCell(row, column, cell, format(align, ruled(column)));
            cursor = column + 1;
        }
    }

    int nextRuledColumn(int from) const
    {
        int best = kNone;
        for (const BorderRect *b : m_covering) {
            if (b->lines && b->column2 >= from)
                best = std::min(best, std::max(b->column1, from));
        }
        return best;
    }

    bool ruled(int column) const
    {
        // The last rectangle that covers the column decides. Rows 1 to 5 ruled and then row 3 set
        // to no lines leaves row 3 unruled.
        for (auto it = m_covering.rbegin(); it != m_covering.rend(); ++it) {
            if ((*it)->column1 <= column && column <= (*it)->column2)
                return (*it)->lines;
        }
        return false;
    }

    void writeCell(int row, int column, const CellValue *cell, lxw_format *fmt)
    {
        const auto r = lxw_row_t(row - 1);
        const auto c = lxw_col_t(column - 1);
        // An empty cell with no format needs nothing written.
        if (!cell) {
            if (fmt)
                check(worksheet_write_blank(m_worksheet, r, c, fmt));
        } else if (cell->isNumber()) {
            check(worksheet_write_number(m_worksheet, r, c, cell->number, fmt));
        } else {
            check(worksheet_write_string(m_worksheet, r, c, m_sheet.text.data() + cell->offset,
                                         fmt));
        }
    }

    lxw_format *format(Align align, bool lines)
    {
        // One format per alignment and lines pair, made at first use. General without lines stays
        // null, which libxlsxwriter takes as the default format.
        lxw_format *&slot = m_formats[int(align)][lines];
        if (!slot && (align != Align::General || lines)) {
            slot = workbook_add_format(m_workbook);
            if (!slot)
                throw SaveError{QStringLiteral("内存不足")};
            switch (align) {
            case Align::General: break;
            case Align::Left: format_set_align(slot, LXW_ALIGN_LEFT); break;
            case Align::Centre: format_set_align(slot, LXW_ALIGN_CENTER); break;
            case Align::Right: format_set_align(slot, LXW_ALIGN_RIGHT); break;
            }
            if (lines)
                format_set_border(slot, LXW_BORDER_THIN);
        }
        return slot;
    }

    lxw_workbook *m_workbook;
    lxw_worksheet *m_worksheet;
    const SheetState &m_sheet;
    std::vector<const BorderRect *> m_covering;
    // Zero-initialised, so every slot starts empty and is filled by format.
    lxw_format *m_formats[kAlignCount][2] = {};
};

// Formats are per workbook in libxlsxwriter; each sheet writer keeps its own
// small cache, which may add a few duplicate formats across sheets.
void writeWorkbook(const BookState &book, const QString &tempPath, const QString &tempFolder)
{
    lxw_workbook_options options{};
    // Constant-memory mode keeps at most one row in memory and spills the rest to files in tmpdir.
    options.constant_memory = LXW_TRUE;
    QByteArray tempFolderName = QFile::encodeName(tempFolder);
    // options only keeps the pointer, so the QByteArray has to outlive the workbook.
    options.tmpdir = tempFolderName.data();
    const QByteArray encoded = QFile::encodeName(tempPath);
    lxw_workbook *raw = workbook_new_opt(encoded.constData(), &options);
    if (!raw)
        throw SaveError{QStringLiteral("无法创建工作簿文件")};
    // Frees the workbook if a later step throws. Ownership is released just before workbook_close,
    // which writes the file.
    std::unique_ptr<lxw_workbook, void (*)(lxw_workbook *)> workbook(raw, lxw_workbook_free);
    for (const auto &sheet : book.sheets) {
        lxw_worksheet *worksheet =
            workbook_add_worksheet(workbook.get(), sheet->name.toUtf8().constData());
        if (!worksheet)
            throw SaveError{QStringLiteral("无法添加工作表“%1”").arg(sheet->name)};
        SheetWriter(workbook.get(), worksheet, *sheet).write();
    }
    check(workbook_close(workbook.release()));
}

// The name Excel saves under when no file format is given: its own
// extension added to a name that has none ("名单" and "名单." become
// "名单.xlsx"); a name with an extension keeps it.
QString nameWithExtension(const QString &fileName)
{
    // Both "name" and "name." have an empty suffix. The trailing dot is removed before ".xlsx" is
    // added.
    const QFileInfo info(fileName);
    if (!info.suffix().isEmpty())
        return fileName;
    QString name = fileName;
    if (info.fileName().endsWith(u'.'))
        name.chop(1);
    return name + QStringLiteral(".xlsx");
}

void saveWorkbook(const BookState &book, const QString &givenName)
{
    // An empty name is kept empty so that failWith reports it, rather than becoming ".xlsx".
    const QString fileName = givenName.isEmpty() ? givenName : nameWithExtension(givenName);
    const auto failWith = [&](const QString &problem) {
        fail(QStringLiteral("无法将工作簿保存为“%1”：%2。请另选一个可以写入的文件夹或另取一个文件名，"
                            "再保存一次").arg(fileName, problem));
    };
    const auto failSave = [&](const QString &systemReason) {
        failWith(FileWriteProblem(fileName, systemReason).problem);
    };
    if (fileName.isEmpty())
        failWith(QStringLiteral("没有给出文件名"));
    const QFileInfo target(fileName);
    // An existing directory or read-only file fails here, before any writing starts.
    if (target.exists() && (target.isDir() || !target.isWritable()))
        failSave(QString());

    // The writer keeps the workbook's parts in files of the temporary folder
    // until the workbook is whole.
    QString tempFolder = QDir::tempPath(); // empty when the folder named does not exist
    // When QDir::tempPath is empty, TMPDIR is tried next.
    if (tempFolder.isEmpty())
        tempFolder = QDir::cleanPath(qEnvironmentVariable("TMPDIR"));
    {
        // The probe shows the temporary folder can be written before the workbook is built; the
        // file is removed at the end of the block.
        QTemporaryFile probe(tempFolder + QStringLiteral("/qv-XXXXXX"));
        if (!probe.open()) {
            const TFileWriteProblem why = FileWriteProblem(probe.fileTemplate(), probe.errorString());
            fail(QStringLiteral("无法保存工作簿：工作簿要先在临时文件夹中写成，但%1。%2，然后再保存一次")
                     .arg(why.problem, why.remedy));
        }
    }

    // The workbook is written beside its destination and renamed onto it
    // once whole, so a failed save leaves no partial file behind.
    const QString dir = target.path();
    TempFile temp;
    // NewOnly refuses an existing file, so a clash with an existing name retries with a new random
    // name. A failure on a name that does not exist is a real error, and the ninth attempt
    // (attempt 8) gives up in any case.
    for (int attempt = 0; temp.path.isEmpty(); ++attempt) {
        const QString candidate = dir + QStringLiteral("/.qv-save-%1.tmp")
                                            .arg(QRandomGenerator::global()->generate64(), 16, 16,
                                                 QLatin1Char('0'));
        QFile file(candidate);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            temp.path = candidate;
        else if (attempt == 8 || !QFile::exists(candidate)) // not a name clash
            failSave(file.errorString());
    }
    try {
        writeWorkbook(book, temp.path, tempFolder);
    } catch (const SaveError &e) {
        failSave(e.reason);
    }
    // Moves the complete file onto the destination. If that fails, errno gives the reason and
    // TempFile removes the temporary file.
    if (std::rename(QFile::encodeName(temp.path).constData(),
                    QFile::encodeName(fileName).constData()) != 0)
        failSave(QString::fromLocal8Bit(std::strerror(errno)));
    // Marks success, so the destructor leaves the moved file alone.
    temp.kept = true;
}

std::function<Application()> &factory()
{
    // Empty until SetApplicationFactory installs a factory; CreateOleObject then uses
    // CreateDefaultApplication instead.
    static std::function<Application()> instance;
    return instance;
}

} // namespace

// ---- Borders -----------------------------------------------------------

Borders::Borders(std::shared_ptr<AppState> app, SheetState *sheet, int row1, int column1, int row2,
                 int column2)
    : m_app(std::move(app)), m_sheet(sheet), m_row1(row1), m_column1(column1), m_row2(row2),
      m_column2(column2)
{
}

void Borders::LineStyle(int style) const
{
    checkReference(m_app, "LineStyle");
    bool lines = false;
    if (style == 1)
        lines = true;
    else if (style != -4142)
        fail(QStringLiteral("LineStyle：不支持线型%1（可用1实线、-4142无线条）").arg(style));
    // Computed in long long because a full sheet, 1048576 by 16384 cells, does not fit in an int.
    // That full sheet is 2^34 cells, far past the limit of 2^24.
    const long long cells =
        (long long)(m_row2 - m_row1 + 1) * (long long)(m_column2 - m_column1 + 1);
    // Only ruling is limited; clearing lines from an area of any size adds only one rectangle.
    if (lines && cells > kMaxRuledCells)
        fail(QStringLiteral("LineStyle：该区域有%1个单元格，最多只能给%2个单元格加边框")
                 .arg(cells).arg(kMaxRuledCells));
    // A rectangle without lines is stored too, so that it clears lines an earlier rectangle set on
    // those cells.
    m_sheet->borders.push_back({m_row1, m_column1, m_row2, m_column2, lines});
}

// ---- Range -------------------------------------------------------------

Range::Range(std::shared_ptr<AppState> app, SheetState *sheet, Kind kind, int row1, int column1,
             int row2, int column2)
    : m_app(std::move(app)), m_sheet(sheet), m_kind(kind), m_row1(row1), m_column1(column1),
      m_row2(row2), m_column2(column2)
{
}

SheetState &Range::sheet(const char *member) const
{
    checkReference(m_app, member);
    return *m_sheet;
}

void Range::ColumnWidth(double width) const
{
    SheetState &s = sheet("ColumnWidth");
    if (m_kind != Kind::Columns)
        fail(QStringLiteral("ColumnWidth：只有整列（Columns）可以设置列宽"));
    // Written as a negated test so that NaN, which fails every comparison, is refused as well.
    if (!(width >= 0 && width <= kMaxColumnWidth))
        fail(QStringLiteral("ColumnWidth：列宽%1超出了0到255的范围").arg(width));
    for (int c = m_column1; c <= m_column2; ++c)
        s.widths[c] = width;
}

void Range::HorizontalAlignment(int code) const
{
    SheetState &s = sheet("HorizontalAlignment");
    if (m_kind != Kind::Rows)
        fail(QStringLiteral("HorizontalAlignment：只有整行（Rows）可以设置对齐方式"));
    const Align align = alignFromCode(code);
    for (int r = m_row1; r <= m_row2; ++r)
        s.rowAligns[r] = align;
}

Borders Range::Borders() const
{
    // Called only for its checks; the sheet is not needed here.
    sheet("Borders");
    if (m_kind != Kind::Cells)
        fail(QStringLiteral("Borders：只有单元格区域可以设置边框"));
    return Excel::Borders(m_app, m_sheet, m_row1, m_column1, m_row2, m_column2);
}

// ---- Worksheet ---------------------------------------------------------

Worksheet::Worksheet(std::shared_ptr<AppState> app, SheetState *sheet)
    : m_app(std::move(app)), m_sheet(sheet)
{
}

SheetState &Worksheet::sheet(const char *member) const
{
    checkReference(m_app, member);
    return *m_sheet;
}

void Worksheet::Name(const QString &name) const
{
    SheetState &s = sheet("Name");
    s.name = validSheetName(name);
}

Range Worksheet::Columns(int column) const
{
    sheet("Columns");
    checkColumn("Columns", column);
    // A whole-column range spans every row, 1 to kMaxRows.
    return Excel::Range(m_app, m_sheet, Range::Kind::Columns, 1, column, kMaxRows, column);
}

Range Worksheet::Rows(int row) const
{
    sheet("Rows");
    checkRow("Rows", row);
    return Excel::Range(m_app, m_sheet, Range::Kind::Rows, row, 1, row, kMaxColumns);
}

void Worksheet::Cells(int row, int column, const QString &value) const
{
    SheetState &s = sheet("Cells");
    checkRow("Cells", row);
    checkColumn("Cells", column);
    auto it = s.find(row, column);
    const bool held = SheetState::at(it, s.cells, row, column);
    // An empty value deletes the cell, and an absent cell stays absent.
    if (value.isEmpty()) {
        if (held)
            s.cells.erase(it);
        return;
    }
    QStringView text = value;
    bool quoted = false;
    // A leading apostrophe forces a text and is not stored: "'007" stores the text 007.
    if (text.front() == u'\'') {
        text = text.mid(1);
        quoted = true;
    }
    // The length is measured in UTF-16 units, after the apostrophe is removed.
    if (text.size() > kMaxTextLength)
        fail(QStringLiteral("Cells(%1, %2)：文本有%3个字符，超过了一个单元格最多能容纳的%4个字符")
                 .arg(row).arg(column).arg(text.size()).arg(kMaxTextLength));
    CellValue cell{row, column, 0, 0, CellValue::kNumber};
    // A number only when the text was not quoted and readNumber accepts it; " 12 " is stored as
    // the number 12.
    if (quoted || !readNumber(text, cell.number)) {
        // A replaced text stays in the buffer unused until the application
        // quits; the export writes each cell once.
        QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
        cell.offset = s.text.size();
        // requiredSpace is an upper bound for the UTF-8 output; the extra byte holds the NUL.
        s.text.resize(cell.offset + encoder.requiredSpace(text.size()) + 1);
        char *end = encoder.appendToBuffer(s.text.data() + cell.offset, text);
        *end = '\0';
        cell.length = std::size_t(end - (s.text.data() + cell.offset));
        // Shrinks the buffer back to the bytes actually written plus the NUL.
        s.text.resize(cell.offset + cell.length + 1);
    }
    // it is still valid here, because the cells vector has not changed since find.
    if (held)
        *it = cell;
    else
        s.cells.insert(it, cell);
}

Range Worksheet::Cells(int row, int column) const
{
    sheet("Cells");
    checkRow("Cells", row);
    checkColumn("Cells", column);
    return Excel::Range(m_app, m_sheet, Range::Kind::Cells, row, column, row, column);
}

Range Worksheet::Range(const Excel::Range &cell1, const Excel::Range &cell2) const
{
    sheet("Range");
    // Each corner must be a single-cell range of this sheet from a live application.
    for (const Excel::Range *cell : {&cell1, &cell2}) {
        checkReference(cell->m_app, "Range");
        if (cell->m_sheet != m_sheet)
            fail(QStringLiteral("Range：给出的单元格属于另一个工作表"));
        if (cell->m_kind != Excel::Range::Kind::Cells)
            fail(QStringLiteral("Range：需要单元格，而不是整行或整列"));
    }
    // The bounding box of the two cells, so their order does not matter: Cells(5,3) and Cells(2,7)
    // give rows 2 to 5 and columns 3 to 7.
    return Excel::Range(m_app, m_sheet, Excel::Range::Kind::Cells,
                        std::min(cell1.m_row1, cell2.m_row1),
                        std::min(cell1.m_column1, cell2.m_column1),
                        std::max(cell1.m_row2, cell2.m_row2),
                        std::max(cell1.m_column2, cell2.m_column2));
}

// ---- Workbook ----------------------------------------------------------

Workbook::Workbook(std::shared_ptr<AppState> app, BookState *book)
    : m_app(std::move(app)), m_book(book)
{
}

BookState &Workbook::book(const char *member) const
{
    checkReference(m_app, member);
    return *m_book;
}

Worksheet Workbook::WorkSheets(int index) const
{
    BookState &b = book("WorkSheets");
    // Indexes start at 1; 0 and anything past the count raise.
    if (index < 1 || std::size_t(index) > b.sheets.size())
        fail(QStringLiteral("WorkSheets(%1)：工作簿只有%2个工作表")
                 .arg(index).arg(b.sheets.size()));
    return Worksheet(m_app, b.sheets[index - 1].get());
}

Worksheet Workbook::WorkSheets(const QString &name) const
{
    BookState &b = book("WorkSheets");
    for (const auto &sheet : b.sheets) {
        // Names compare without regard to case, and the first match wins.
        if (sheet->name.compare(name, Qt::CaseInsensitive) == 0)
            return Worksheet(m_app, sheet.get());
    }
    fail(QStringLiteral("WorkSheets(“%1”)：工作簿中没有这个名称的工作表").arg(name));
}

void Workbook::SaveAs(const QString &fileName) const
{
    saveWorkbook(book("SaveAs"), fileName);
}

// ---- Workbooks ---------------------------------------------------------

Workbooks::Workbooks(std::shared_ptr<AppState> app) : m_app(std::move(app)) {}

Workbook Workbooks::Add() const
{
    checkReference(m_app, "Add");
    auto book = std::make_unique<BookState>();
    auto sheet = std::make_unique<SheetState>();
    // A new book starts with one sheet named Sheet1 and becomes the active book.
    sheet->name = QStringLiteral("Sheet1");
    book->sheets.push_back(std::move(sheet));
    m_app->active = book.get();
    m_app->books.push_back(std::move(book));
    return Workbook(m_app, m_app->active);
}

// ---- Application -------------------------------------------------------

Application::Application(std::shared_ptr<AppState> app) : m_app(std::move(app)) {}

AppState &Application::app(const char *member) const
{
    checkReference(m_app, member);
    return *m_app;
}

Workbooks Application::WorkBooks() const
{
    app("WorkBooks");
    return Excel::Workbooks(m_app);
}

Workbook Application::WorkBooks(int index) const
{
    AppState &a = app("WorkBooks");
    if (index < 1 || std::size_t(index) > a.books.size())
        fail(QStringLiteral("WorkBooks(%1)：只打开了%2个工作簿").arg(index).arg(a.books.size()));
    return Workbook(m_app, a.books[index - 1].get());
}

Worksheet Application::ActiveSheet() const
{
    AppState &a = app("ActiveSheet");
    if (!a.active)
        fail(QStringLiteral("ActiveSheet：没有打开的工作簿"));
    // The active sheet is always the first sheet of the active book.
    return Worksheet(m_app, a.active->sheets.front().get());
}

Workbook Application::ActiveWorkBook() const
{
    AppState &a = app("ActiveWorkBook");
    if (!a.active)
        fail(QStringLiteral("ActiveWorkBook：没有打开的工作簿"));
    return Workbook(m_app, a.active);
}

void Application::Visible(bool visible) const
{
    app("Visible");
    // Visible(false) is accepted and does nothing; only showing a window is refused.
    if (visible)
        fail(QStringLiteral("Visible：这个电子表格程序没有可以显示的窗口"));
}

void Application::DisplayAlerts(bool display) const
{
    app("DisplayAlerts").displayAlerts = display;
}

void Application::Quit() const
{
    AppState &a = app("Quit");
    // The books are freed, and every handle still held fails its next call through checkReference.
    a.running = false;
    a.active = nullptr;
    a.books.clear();
}

Application CreateDefaultApplication()
{
    // Workbooks live in memory until SaveAs: starting needs nothing.
    return Application(std::make_shared<AppState>());
}

Application CreateOleObject(const QString &programmaticId)
{
    if (programmaticId.compare(QLatin1String("Excel.Application"), Qt::CaseInsensitive) != 0)
        fail(QStringLiteral("无效的类字符串：“%1”").arg(programmaticId));
    Application app;
    try {
        // An EOleException from the factory passes through unchanged; any other exception is
        // wrapped with the id.
        app = factory() ? factory()() : CreateDefaultApplication();
    } catch (const EOleException &) {
        throw;
    } catch (const std::exception &e) {
        fail(QStringLiteral("无法启动“%1”：%2")
                 .arg(programmaticId, QString::fromUtf8(e.what())));
    }
    // A factory that returns an empty application is refused as well.
    if (!app)
        fail(QStringLiteral("无法启动“%1”").arg(programmaticId));
    return app;
}

void SetApplicationFactory(std::function<Application()> factory_)
{
    // Installing an empty function brings back CreateDefaultApplication.
    factory() = std::move(factory_);
}

} // namespace Excel
