#pragma once
// A small band-report engine: a template of bands and text objects (data,
// loaded from a JSON resource), one data link to a client dataset, a
// two-pass build into pages, drawing with QPainter and a modal preview.
//
// Use:
//   TRMDBDataSet link;                 // the data link
//   TRMReport report;
//   report.LoadFromResource();         // the placed-list template
//   report.SetDataset(&link);          // the template's data source
//   link.setDataSet(&userInfo);        // point the link at an open dataset
//   if (TRMMemoView *title = report.FindObject("Memo1"))
//       title->Memo = printTitle;      // replace the whole text
//   report.ShowReport(parentWidget);   // build, then the modal preview
//
// Texts: a part in square brackets is an expression evaluated at build time:
// [_RM_Date] (today in RMShortDateFormat()), [_RM_Line] (row number from 1),
// [_RM_Page], [_RM_TotalPages], and [<data source>."Field"] (the field of the
// current row; <data source> is the template's name for the report's data
// link, "RMDBDataSet1"). Everything else is printed as written, brackets
// included: a '[' without a closing ']', or a bracketed text that is none of
// these expressions ("2024年[一]批"). An unknown field of the data source
// fails the build.
//
// Fonts: "宋体" / "SimSun" is drawn in the Ming face AR PL UMing, whose
// character map gives every ideograph a glyph of its own, so that a PDF's text
// layer holds the ideographs themselves (fonts that share one glyph between an
// ideograph and its look-alike radical give the radical back). Without that
// font it falls back to the process's substitute for "宋体".
//
// Layout: report title once at the start of the first page, page header at
// the top and page footer at the bottom of every page, master data once per
// row, footer once after the last row. Bands never split: a band that does
// not fit goes to the next page. All geometry is in millimetres.
//
// Errors are thrown as ERMReportError (EDatabaseError for dataset faults).

#include "platform/db/DBClient.h"
#include "platform/vcl/SysUtils.h"

#include <QPageLayout>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <functional>
#include <vector>

class QPagedPaintDevice;
class QPainter;
class QWidget;

class ERMReportError : public Exception {
public:
    using Exception::Exception;
};

// The process short-date format that [_RM_Date] is written in
// (FormatSettings.ShortDateFormat).
QString RMShortDateFormat();
void SetRMShortDateFormat(const QString &format);

// No installed font answers to "宋体" or "SimSun": maps both to the CJK serif
// face. Safe to call more than once; the engine calls it before drawing.
void InstallCjkFontSubstitutes();

// The data link: the report reads the rows of the dataset it points at.
// The dataset must be open while the report is built.
class TRMDBDataSet {
public:
    void setDataSet(TClientDataSet *dataSet) { m_dataSet = dataSet; }
    TClientDataSet *DataSet() const { return m_dataSet; }

private:
    QPointer<TClientDataSet> m_dataSet;
};

enum class TRMHAlign { Left, Center, Right };
enum class TRMVAlign { Top, Center, Bottom };

struct TRMFont {
    QString Name;
    double Size = 9.75; // points
    bool Bold = false;
};

// A solid black line on each chosen side.
struct TRMFrame {
    bool Left = false, Top = false, Right = false, Bottom = false;
    double Width = 0.265; // mm
    bool Any() const { return Left || Top || Right || Bottom; }
};

// A one-line text object. Left/Top are millimetres within its band.
struct TRMMemoView {
    QString Name;
    double Left = 0, Top = 0, Width = 0, Height = 0;
    QString Memo; // the text, expressions in square brackets
    TRMFont Font;
    TRMHAlign HAlign = TRMHAlign::Left;
    TRMVAlign VAlign = TRMVAlign::Top;
    TRMFrame Frame;
    bool AutoWidth = false;    // widens to fit its text, never narrows
    bool CenterInBand = false; // the object is centred across its band
    double Gap = 0.529;        // inner gap from the left and top edges, mm
};

enum class TRMBandType { ReportTitle, PageHeader, MasterData, Footer, PageFooter };

struct TRMBand {
    QString Name;
    TRMBandType Type = TRMBandType::MasterData;
    double Left = 0, Top = 0, Width = 0, Height = 0; // Top only orders bands
    std::vector<TRMMemoView> Objects;
};

struct TRMPage {
    QString Name;
    int PaperSize = 9;                       // the platform's paper code (9 = A4)
    double PaperWidth = 210, PaperHeight = 297; // mm, portrait
    QPageLayout::Orientation Orientation = QPageLayout::Portrait;
    double MarginLeft = 15, MarginTop = 15, MarginRight = 15, MarginBottom = 15;
    bool AutoHCenter = false; // centre the bands between the side margins
    std::vector<TRMBand> Bands;

    QPageSize PageSize() const;
    QPageLayout Layout() const; // paper, orientation and margins
};

// One text object as built: its template object, its place on the paper
// (mm from the paper's top-left corner, before any widening to fit the text)
// and its evaluated text.
struct TRMPreparedObject {
    const TRMMemoView *View = nullptr;
    QRectF Rect;
    QString Text;
};

struct TRMPreparedPage {
    std::vector<TRMPreparedObject> Objects;
};

class TRMReport {
public:
    TRMReport();

    // The template. Loading replaces the whole template and drops built pages;
    // pointers from FindObject stay valid until the next load.
    void LoadFromResource(const QString &path = QStringLiteral(":/report/placed_list.json"));
    void LoadFromFile(const QString &fileName);
    void LoadFromJson(const QByteArray &json, const QString &origin);

    const QString &Name() const { return m_name; }
    TRMPage &Page() { return m_page; }
    const TRMPage &Page() const { return m_page; }
    TRMMemoView *FindObject(const QString &name); // nullptr when absent

    void SetDataset(TRMDBDataSet *dataset) { m_dataset = dataset; }
    TRMDBDataSet *Dataset() const { return m_dataset; }

    // Builds the pages from the template and the linked dataset, in two
    // passes: first the page breaks, then the texts with the page total known.
    void PrepareReport();
    int PageCount() const { return int(m_pages.size()); }
    const std::vector<TRMPreparedPage> &PreparedPages() const { return m_pages; }

    // Draws one built page; the painter's origin is the paper's top-left corner.
    void RenderPage(QPainter &painter, int pageIndex) const;
    // Sets the device to the template's paper and draws every built page.
    void PrintTo(QPagedPaintDevice &device) const;

    // Builds the report and shows it in the modal preview; returns when the
    // preview closes. When PreviewHandler is set it is called instead of
    // showing the preview (tests render to a file there).
    void ShowReport(QWidget *parent = nullptr);
    static inline std::function<void(TRMReport &)> PreviewHandler;

private:
    QString m_name;
    QString m_dataSetAlias; // the template's name for the data link
    TRMPage m_page;
    TRMDBDataSet *m_dataset = nullptr;
    std::vector<TRMPreparedPage> m_pages;
};
