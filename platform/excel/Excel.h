#pragma once
// A small spreadsheet application driven the way an automation client drives
// Excel: an application object, its workbooks, sheets, cells, columns, rows,
// ranges and borders, each member named as the automation member it stands
// for. Workbooks live in memory until SaveAs, which writes an .xlsx file
// with libxlsxwriter. The application never shows a window.
//
// Objects are references, like automation references: cheap to copy, all
// pointing into the one application. After Quit every call on any of them
// throws EOleException; so does a call on a default-constructed (unset)
// reference. Every failure is an EOleException whose message, in Chinese as
// the spreadsheet program of a Chinese office speaks, names the member.
//
// Members (rows and columns count from 1):
//   Excel::CreateOleObject("Excel.Application")  a new hidden application
//                                       with no workbook; throws when the
//                                       application cannot be started
//   app.WorkBooks() / app.Workbooks()   the workbooks collection
//   app.WorkBooks().Add()               a new workbook with one sheet
//                                       "Sheet1"; it becomes the active one
//   app.WorkBooks(i) / app.Workbooks(i) the i-th open workbook
//   book.WorkSheets(i)                  the i-th sheet
//   book.WorkSheets(name)               the sheet of that name (letter case
//                                       ignored)
//   sheet.Name(text)                    renames the sheet (Excel's rules:
//                                       1-31 characters, none of []:*?/\,
//                                       no apostrophe at either end)
//   sheet.Columns(c).ColumnWidth(w)     width in Excel's ColumnWidth unit,
//                                       0-255; stored in whole pixels as
//                                       Excel stores it
//   sheet.Cells(r, c, text)             puts text the way data entry takes
//                                       it: "'" + rest is the text rest (the
//                                       apostrophe not shown, so "'00012"
//                                       stays "00012"); a decimal number
//                                       (blanks around it allowed) becomes a
//                                       number; "" empties the cell; any
//                                       other text is kept as text, a
//                                       leading "=" included (no formulas)
//   sheet.Cells(r, c)                   a reference to one cell, for Range
//   sheet.Rows(r).HorizontalAlignment(a) 1 general, 2 left, 3 centred,
//                                       4 right (also -4131, -4108, -4152)
//   sheet.Range(cell1, cell2)           the rectangle spanning both cells
//   range.Borders().LineStyle(s)        1: a thin continuous line on every
//                                       edge of every cell of the rectangle,
//                                       inner and outer; -4142: no lines
//   app.ActiveSheet()                   the active workbook's first sheet
//   app.ActiveWorkBook()                the active workbook
//   book.SaveAs(path)                   writes the workbook as .xlsx to
//                                       path, adding ".xlsx" to a name
//                                       without an extension as Excel does
//                                       when no file format is given; a name
//                                       with an extension keeps it (".xls"
//                                       too), the content is .xlsx all the
//                                       same. A file there is replaced. The
//                                       file appears whole or not at all; a
//                                       failure names the path, says why and
//                                       what to do. The parts are written
//                                       first in the temporary folder
//                                       ($TMPDIR, else /tmp); a folder that
//                                       cannot take them fails the save and
//                                       says so.
//   app.Visible(false)                  stays hidden (true is refused)
//   app.DisplayAlerts(b)                recorded; the application never
//                                       asks anything
//   app.Quit()                          releases every workbook
//
// The factory behind CreateOleObject can be replaced (SetApplicationFactory),
// which is how a caller's "cannot be started" path is exercised.

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

class EOleException : public std::runtime_error {
public:
    explicit EOleException(const QString &message);
    const QString &Message() const { return m_message; }

private:
    QString m_message;
};

namespace Excel {

namespace detail {
struct AppState;
struct BookState;
struct SheetState;
}

class Range;
class Worksheet;
class Workbook;
class Workbooks;
class Application;

// The border lines of a range.
class Borders {
public:
    Borders() = default;
    void LineStyle(int style) const;

private:
    friend class Range;
    Borders(std::shared_ptr<detail::AppState> app, detail::SheetState *sheet,
            int row1, int column1, int row2, int column2);
    std::shared_ptr<detail::AppState> m_app;
    detail::SheetState *m_sheet = nullptr;
    int m_row1 = 0, m_column1 = 0, m_row2 = 0, m_column2 = 0;
};

// A rectangle of cells, whole columns or whole rows of one sheet.
class Range {
public:
    enum class Kind { Cells, Columns, Rows };

    Range() = default;
    explicit operator bool() const { return m_app != nullptr; }

    void ColumnWidth(double width) const;       // on columns
    void HorizontalAlignment(int code) const;   // on rows
    Excel::Borders Borders() const;             // on cells

private:
    friend class Worksheet;
    Range(std::shared_ptr<detail::AppState> app, detail::SheetState *sheet, Kind kind,
          int first1, int first2, int last1, int last2);
    detail::SheetState &sheet(const char *member) const;

    std::shared_ptr<detail::AppState> m_app;
    detail::SheetState *m_sheet = nullptr;
    Kind m_kind = Kind::Cells;
    // Cells: rows m_row1..m_row2, columns m_column1..m_column2.
    // Columns: m_column1..m_column2. Rows: m_row1..m_row2.
    int m_row1 = 0, m_column1 = 0, m_row2 = 0, m_column2 = 0;
};

class Worksheet {
public:
    Worksheet() = default;
    explicit operator bool() const { return m_app != nullptr; }

    void Name(const QString &name) const;
    Excel::Range Columns(int column) const;
    Excel::Range Rows(int row) const;
    void Cells(int row, int column, const QString &value) const;
    Excel::Range Cells(int row, int column) const;
    Excel::Range Range(const Excel::Range &cell1, const Excel::Range &cell2) const;

private:
    friend class Workbook;
    friend class Application;
    Worksheet(std::shared_ptr<detail::AppState> app, detail::SheetState *sheet);
    detail::SheetState &sheet(const char *member) const;

    std::shared_ptr<detail::AppState> m_app;
    detail::SheetState *m_sheet = nullptr;
};

class Workbook {
public:
    Workbook() = default;
    explicit operator bool() const { return m_app != nullptr; }

    Worksheet WorkSheets(int index) const;
    Worksheet WorkSheets(const QString &name) const;
    void SaveAs(const QString &fileName) const;

private:
    friend class Workbooks;
    friend class Application;
    Workbook(std::shared_ptr<detail::AppState> app, detail::BookState *book);
    detail::BookState &book(const char *member) const;

    std::shared_ptr<detail::AppState> m_app;
    detail::BookState *m_book = nullptr;
};

class Workbooks {
public:
    Workbooks() = default;
    Workbook Add() const;

private:
    friend class Application;
    explicit Workbooks(std::shared_ptr<detail::AppState> app);
    std::shared_ptr<detail::AppState> m_app;
};

class Application {
public:
    Application() = default;
    explicit operator bool() const { return m_app != nullptr; }

    Excel::Workbooks WorkBooks() const;
    Workbook WorkBooks(int index) const;
    Excel::Workbooks Workbooks() const { return WorkBooks(); }
    Workbook Workbooks(int index) const { return WorkBooks(index); }
    Worksheet ActiveSheet() const;
    Workbook ActiveWorkBook() const;
    void Visible(bool visible) const;
    void DisplayAlerts(bool display) const;
    void Quit() const;

private:
    friend Application CreateDefaultApplication();
    explicit Application(std::shared_ptr<detail::AppState> app);
    detail::AppState &app(const char *member) const;

    std::shared_ptr<detail::AppState> m_app;
};

// Starts the application named by the programmatic identifier; only
// "Excel.Application" (letter case ignored) is known. Throws EOleException
// when the identifier is unknown or the application cannot be started
// (any failure of the factory arrives as EOleException).
Application CreateOleObject(const QString &programmaticId);

// Replaces what CreateOleObject runs to start the application; an empty
// function puts back the built-in one. The built-in one fails when the
// writer's temporary storage cannot be created.
void SetApplicationFactory(std::function<Application()> factory);

// The built-in start of the application.
Application CreateDefaultApplication();

} // namespace Excel
