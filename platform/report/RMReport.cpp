// Building a report into pages and drawing them.

#include "platform/report/RMReport.h"

#include "platform/db/DBClient.h"

#include <QDate>
#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPrinter>
#include <QRegularExpression>
#include <algorithm>
#include <mutex>
#include <optional>

namespace {

// One piece of a template text: printed as written, or an expression.
struct Segment {
    enum Kind { Literal, Date, Line, Page, TotalPages, Field } kind = Literal;
    QString text;                 // Literal
    const TField *field = nullptr; // Field
};
using Compiled = std::vector<Segment>;

// What the expressions of one band instance see.
struct Context {
    const QString *date = nullptr;
    const TClientDataSet *dataSet = nullptr;
    int line = 0;  // running row number, 0 before the first row
    int record = 0; // 0-based row whose fields are read
    int page = 0;
    int totalPages = 0;
};

class Compiler {
public:
    Compiler(const QString &alias, const TClientDataSet *dataSet) : m_alias(alias), m_dataSet(dataSet) {}

    Compiled compile(const TRMMemoView &memo) const
    {
        Compiled out;
        const QString &text = memo.Memo;
        qsizetype pos = 0;
        while (pos < text.size()) {
            const qsizetype open = text.indexOf(QLatin1Char('['), pos);
            const qsizetype close = open < 0 ? -1 : text.indexOf(QLatin1Char(']'), open + 1);
            if (open < 0 || close < 0) {
                addLiteral(out, text.mid(pos));
                break;
            }
            addLiteral(out, text.mid(pos, open - pos));
            if (std::optional<Segment> known = expression(memo, text.mid(open + 1, close - open - 1).trimmed())) {
                out.push_back(*known);
                pos = close + 1;
            } else {
                // Not an expression of the template: the bracket prints as
                // written, and the search goes on inside it.
                addLiteral(out, QStringLiteral("["));
                pos = open + 1;
            }
        }
        return out;
    }

private:
    static void addLiteral(Compiled &out, const QString &text)
    {
        if (text.isEmpty())
            return;
        if (!out.empty() && out.back().kind == Segment::Literal)
            out.back().text += text;
        else
            out.push_back({Segment::Literal, text, nullptr});
    }

    // The expression a bracketed text stands for; none when it is not one.
    std::optional<Segment> expression(const TRMMemoView &memo, const QString &expr) const
    {
        static const std::pair<const char *, Segment::Kind> variables[] = {
            {"_RM_Date", Segment::Date},
            {"_RM_Line", Segment::Line},
            {"_RM_Page", Segment::Page},
            {"_RM_TotalPages", Segment::TotalPages},
        };
        for (const auto &[name, kind] : variables)
            if (expr.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return Segment{kind, {}, nullptr};

        static const QRegularExpression fieldRef(QStringLiteral(R"re(^(\w+)\s*\.\s*"([^"]+)"$)re"));
        const auto match = fieldRef.match(expr);
        if (match.hasMatch() && !m_alias.isEmpty()
            && match.captured(1).compare(m_alias, Qt::CaseInsensitive) == 0) {
            if (!m_dataSet)
                throw ERMReportError(
                    QStringLiteral("报表没有数据来源，无法填写[%1]，不能生成报表。请重新打开名单后再打印").arg(expr));
            return Segment{Segment::Field, {}, m_dataSet->FieldByName(match.captured(2))};
        }
        return std::nullopt;
    }

    QString m_alias;
    const TClientDataSet *m_dataSet;
};

QString cellText(const QVariant &v)
{
    if (v.isNull())
        return {};
    if (v.typeId() == QMetaType::Double)
        return QString::number(v.toDouble(), 'g', 15);
    return v.toString();
}

QString evaluate(const Compiled &segments, const Context &c)
{
    if (segments.size() == 1 && segments.front().kind == Segment::Literal)
        return segments.front().text;
    QString out;
    for (const Segment &s : segments) {
        switch (s.kind) {
        case Segment::Literal: out += s.text; break;
        case Segment::Date: out += *c.date; break;
        case Segment::Line: out += QString::number(c.line); break;
        case Segment::Page: out += QString::number(c.page); break;
        case Segment::TotalPages: out += QString::number(c.totalPages); break;
        case Segment::Field:
            if (c.record < c.dataSet->RecordCount())
                out += cellText(c.dataSet->FieldValueAt(c.record, *s.field));
            break;
        }
    }
    return out;
}

const TRMBand *bandOf(const TRMPage &page, TRMBandType type)
{
    for (const TRMBand &band : page.Bands)
        if (band.Type == type)
            return &band;
    return nullptr;
}

// Where one band lands: its page (from 1), its top on the paper (mm) and the
// row it belongs to.
struct Placement {
    const TRMBand *band;
    int page;
    double top;
    int line;
};

// First pass: the page breaks. Every band keeps its height; a band that does
// not fit above the page footer starts a new page.
std::vector<Placement> placeBands(const TRMPage &page, double paperHeight, int rows)
{
    constexpr double slack = 1e-6; // rounding of sums of millimetres
    const TRMBand *title = bandOf(page, TRMBandType::ReportTitle);
    const TRMBand *header = bandOf(page, TRMBandType::PageHeader);
    const TRMBand *data = bandOf(page, TRMBandType::MasterData);
    const TRMBand *footer = bandOf(page, TRMBandType::Footer);
    const TRMBand *pageFooter = bandOf(page, TRMBandType::PageFooter);

    const double top = page.MarginTop;
    const double footerTop = paperHeight - page.MarginBottom - (pageFooter ? pageFooter->Height : 0);
    std::vector<Placement> out;
    int pageNo = 0;
    int line = 0;
    double y = top;
    bool fresh = true; // nothing but title and header on the page yet

    auto put = [&](const TRMBand *band) {
        out.push_back({band, pageNo, y, line});
        y += band->Height;
    };
    auto startPage = [&] {
        ++pageNo;
        y = top;
        if (pageNo == 1 && title)
            put(title);
        if (header)
            put(header);
        if (y > footerTop + slack)
            throw ERMReportError(QStringLiteral("纸张放不下报表的标题、表头和页脚，不能生成报表。请在页面设置中选用更大的纸张或更小的页边距"));
        fresh = true;
    };
    auto endPage = [&] {
        if (pageFooter)
            out.push_back({pageFooter, pageNo, footerTop, line});
    };
    auto flow = [&](const TRMBand *band, int bandLine) {
        if (y + band->Height > footerTop + slack) {
            if (fresh)
                throw ERMReportError(QStringLiteral("报表的%1栏比纸张上可用的高度还高，不能生成报表。请在页面设置中选用更大的纸张或更小的页边距").arg(band->Name));
            endPage();
            startPage();
        }
        line = bandLine;
        put(band);
        fresh = false;
    };

    startPage();
    if (data) {
        out.reserve(size_t(rows) + size_t(rows) / 8 + 8);
        for (int row = 0; row < rows; ++row)
            flow(data, row + 1);
    }
    if (footer)
        flow(footer, line);
    endPage();
    return out;
}

// The families a template font name is drawn in, the first installed one
// winning.
QStringList reportFamilies(const QString &name)
{
    if (name == QStringLiteral("宋体") || name.compare(QStringLiteral("SimSun"), Qt::CaseInsensitive) == 0)
        return {QStringLiteral("AR PL UMing CN"), name};
    return {name};
}

} // namespace

QString RMShortDateFormat() { return FormatSettings.ShortDateFormat; }

void SetRMShortDateFormat(const QString &format) { FormatSettings.ShortDateFormat = format; }

void InstallCjkFontSubstitutes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const QStringList cjkSerif{QStringLiteral("Noto Serif CJK SC")};
        QFont::insertSubstitutions(QStringLiteral("宋体"), cjkSerif);
        QFont::insertSubstitutions(QStringLiteral("SimSun"), cjkSerif);
    });
}

void TRMReport::PrepareReport()
{
    m_pages.clear();
    const TClientDataSet *dataSet = m_dataset ? m_dataset->DataSet() : nullptr;
    if (dataSet && !dataSet->Active())
        throw EDatabaseError(ClosedDataSetMessage());
    if (m_page.Bands.empty())
        throw ERMReportError(QStringLiteral("没有载入报表模板，不能生成报表。请重新安装本程序"));

    // The texts are parsed once per build, so a replaced text counts at once.
    const Compiler compiler(m_dataSetAlias, dataSet);
    std::vector<std::vector<Compiled>> compiled;
    for (const TRMBand &band : m_page.Bands) {
        auto &objects = compiled.emplace_back();
        for (const TRMMemoView &memo : band.Objects)
            objects.push_back(compiler.compile(memo));
    }
    const auto compiledOf = [&](const TRMBand *band) -> const std::vector<Compiled> & {
        return compiled[size_t(band - m_page.Bands.data())];
    };

    const QPageLayout layout = m_page.Layout();
    const QSizeF paper = layout.fullRect(QPageLayout::Millimeter).size();
    const int rows = dataSet ? dataSet->RecordCount() : 0;
    const std::vector<Placement> placements = placeBands(m_page, paper.height(), rows);
    const int totalPages = placements.empty() ? 0 : placements.back().page;

    // Horizontal place of the bands: from the left margin, or centred
    // between the margins.
    double left = m_page.MarginLeft;
    if (m_page.AutoHCenter) {
        double minLeft = m_page.Bands.front().Left, maxRight = minLeft;
        for (const TRMBand &band : m_page.Bands) {
            minLeft = std::min(minLeft, band.Left);
            maxRight = std::max(maxRight, band.Left + band.Width);
        }
        const double printable = paper.width() - m_page.MarginLeft - m_page.MarginRight;
        left = m_page.MarginLeft + (printable - (maxRight - minLeft)) / 2 - minLeft;
    }

    // Second pass: the texts, with the page total known.
    const QString date = DateToStr(QDate::currentDate());
    std::vector<TRMPreparedPage> pages(static_cast<size_t>(totalPages));
    Context context;
    context.date = &date;
    context.dataSet = dataSet;
    context.totalPages = totalPages;
    for (const Placement &p : placements) {
        context.page = p.page;
        context.line = p.line;
        context.record = std::max(p.line - 1, 0);
        const TRMBand &band = *p.band;
        const std::vector<Compiled> &texts = compiledOf(p.band);
        auto &objects = pages[size_t(p.page - 1)].Objects;
        for (size_t i = 0; i < band.Objects.size(); ++i) {
            const TRMMemoView &memo = band.Objects[i];
            const double x = left + band.Left + (memo.CenterInBand ? (band.Width - memo.Width) / 2 : memo.Left);
            objects.push_back({&memo, QRectF(x, p.top + memo.Top, memo.Width, memo.Height), evaluate(texts[i], context)});
        }
    }
    m_pages = std::move(pages);
}

void TRMReport::RenderPage(QPainter &painter, int pageIndex) const
{
    if (pageIndex < 0 || pageIndex >= PageCount())
        throw ERMReportError(QStringLiteral("报表没有第%1页").arg(pageIndex + 1));
    InstallCjkFontSubstitutes();
    QPaintDevice *device = painter.device();
    const double sx = device->logicalDpiX() / 25.4;
    const double sy = device->logicalDpiY() / 25.4;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    const TRMMemoView *fontOf = nullptr;
    QHash<const TRMMemoView *, double> widestCharacter; // in the memo's own font
    for (const TRMPreparedObject &object : m_pages[size_t(pageIndex)].Objects) {
        const TRMMemoView &memo = *object.View;
        if (fontOf != &memo) {
            QFont font;
            font.setFamilies(reportFamilies(memo.Font.Name));
            font.setPointSizeF(memo.Font.Size);
            font.setBold(memo.Font.Bold);
            // Plain character-map glyphs, as the platform's text output draws
            // them; shaped alternates would also lose their text in a PDF.
            font.setStyleStrategy(QFont::PreferNoShaping);
            painter.setFont(font);
            fontOf = &memo;
        }
        QRectF r(object.Rect.left() * sx, object.Rect.top() * sy, object.Rect.width() * sx,
                 object.Rect.height() * sy);
        const double gapX = memo.Gap * sx, gapY = memo.Gap * sy;
        if (memo.AutoWidth) {
            const double needed = QFontMetricsF(painter.font(), device).horizontalAdvance(object.Text) + 2 * gapX;
            const double grow = needed - r.width();
            if (grow > 0) {
                switch (memo.HAlign) {
                case TRMHAlign::Left: r.setRight(r.right() + grow); break;
                case TRMHAlign::Center: r.adjust(-grow / 2, 0, grow / 2, 0); break;
                case TRMHAlign::Right: r.setLeft(r.left() - grow); break;
                }
            }
        }
        if (memo.Frame.Any()) {
            painter.setPen(QPen(Qt::black, memo.Frame.Width * sx, Qt::SolidLine, Qt::SquareCap));
            if (memo.Frame.Left) painter.drawLine(r.topLeft(), r.bottomLeft());
            if (memo.Frame.Top) painter.drawLine(r.topLeft(), r.topRight());
            if (memo.Frame.Right) painter.drawLine(r.topRight(), r.bottomRight());
            if (memo.Frame.Bottom) painter.drawLine(r.bottomLeft(), r.bottomRight());
        }
        if (object.Text.isEmpty())
            continue;
        int flags = Qt::TextSingleLine;
        switch (memo.HAlign) {
        case TRMHAlign::Left: flags |= Qt::AlignLeft; break;
        case TRMHAlign::Center: flags |= Qt::AlignHCenter; break;
        case TRMHAlign::Right: flags |= Qt::AlignRight; break;
        }
        switch (memo.VAlign) {
        case TRMVAlign::Top: flags |= Qt::AlignTop; break;
        case TRMVAlign::Center: flags |= Qt::AlignVCenter; break;
        case TRMVAlign::Bottom: flags |= Qt::AlignBottom; break;
        }
        painter.setPen(Qt::black);
        // A text wider than its object is printed whole in a smaller size,
        // still on one line, rather than cut off at the object's edges. Only
        // a text that might be too wide is measured.
        const double room = r.width() - 2 * gapX;
        auto widest = widestCharacter.find(&memo);
        if (widest == widestCharacter.end())
            widest = widestCharacter.insert(&memo, QFontMetricsF(painter.font(), device).maxWidth());
        const bool mightOverflow = object.Text.size() * *widest > room;
        for (int tries = 0; mightOverflow && room > 0 && tries < 4; ++tries) {
            const double needed = QFontMetricsF(painter.font(), device).horizontalAdvance(object.Text);
            if (needed <= room)
                break;
            QFont smaller = painter.font();
            smaller.setPointSizeF(smaller.pointSizeF() * room / needed * 0.98);
            painter.setFont(smaller);
            fontOf = nullptr; // the next object sets its own font again
        }
        painter.drawText(r.adjusted(gapX, gapY, 0, 0), flags, object.Text);
    }
    painter.restore();
}

void TRMReport::PrintTo(QPagedPaintDevice &device) const
{
    if (m_pages.empty())
        throw ERMReportError(QStringLiteral("报表还没有生成，不能打印。请关闭预览后重新打印"));
    // Drawing starts at the paper's corner: the margins are the report's own.
    // (The print preview offsets its pages by the device margins, whatever
    // the full-page setting, so they are zero on every device.)
    if (auto *printer = dynamic_cast<QPrinter *>(&device))
        printer->setFullPage(true);
    device.setPageLayout(QPageLayout(m_page.PageSize(), m_page.Orientation, QMarginsF(), QPageLayout::Millimeter));
    QPainter painter;
    if (!painter.begin(&device))
        throw ERMReportError(QStringLiteral("无法开始打印。请检查打印机是否可用；打印到文件时，请检查所选的文件夹能否写入"));
    for (int i = 0; i < PageCount(); ++i) {
        if (i > 0 && !device.newPage())
            throw ERMReportError(QStringLiteral("无法打印第%1页。请检查打印机或输出文件后重新打印").arg(i + 1));
        RenderPage(painter, i);
    }
    painter.end();
}
