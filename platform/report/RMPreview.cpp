// The modal preview: the built pages in a QPrintPreviewWidget with zoom,
// page navigation, page setup, print and close, and nothing else.

#include "platform/report/RMReport.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QScreen>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Shows the built pages of one report in a modal dialog; page setup edits the report's own page
// and rebuilds it, and the destructor puts the paper back from the copy taken here.
class TRMPreviewForm : public QDialog {
public:
    TRMPreviewForm(TRMReport &report, QWidget *parent)
        : QDialog(parent), m_report(report), m_savedPage(report.Page()), m_printer(QPrinter::HighResolution)
    {
        setWindowTitle(QStringLiteral("打印预览"));
        m_printer.setColorMode(QPrinter::Color);
        m_printer.setCopyCount(1);
        m_printer.setCollateCopies(false);
        // Drawing starts at the paper's corner, matching the margins that PrintTo sets.
        m_printer.setFullPage(true);

        m_preview = new QPrintPreviewWidget(&m_printer, this);
        // The widget asks for pages whenever it redraws; the pages already built are drawn, and a
        // failure becomes a warning instead of escaping into Qt.
        connect(m_preview, &QPrintPreviewWidget::paintRequested, this, [this](QPrinter *printer) {
            guarded([&] { m_report.PrintTo(*printer); });
        });

        auto *bar = new QToolBar(this);
        bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
        auto add = [&](const QString &text, auto slot) {
            connect(bar->addAction(text), &QAction::triggered, this, slot);
        };
        add(QStringLiteral("放大"), [this] { m_preview->zoomIn(); });
        add(QStringLiteral("缩小"), [this] { m_preview->zoomOut(); });
        add(QStringLiteral("页宽"), [this] { m_preview->fitToWidth(); });
        add(QStringLiteral("整页"), [this] { m_preview->fitInView(); });
        bar->addSeparator();
        add(QStringLiteral("首页"), [this] { m_preview->setCurrentPage(1); });
        add(QStringLiteral("上一页"), [this] { m_preview->setCurrentPage(m_preview->currentPage() - 1); });
        add(QStringLiteral("下一页"), [this] { m_preview->setCurrentPage(m_preview->currentPage() + 1); });
        add(QStringLiteral("末页"), [this] { m_preview->setCurrentPage(m_preview->pageCount()); });
        bar->addSeparator();
        add(QStringLiteral("页面设置"), [this] { pageSetup(); });
        add(QStringLiteral("打印"), [this] { print(); });
        add(QStringLiteral("关闭"), [this] { accept(); });

        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(bar);
        layout->addWidget(m_preview, 1);
        // The dialog takes 80% of the primary screen's free area; with no screen it keeps its
        // default size.
        if (const QScreen *screen = QGuiApplication::primaryScreen())
            resize(screen->availableSize() * 0.8);
    }

    // Page setup changes the paper of this preview only; the template keeps its own.
    ~TRMPreviewForm() override { restorePaper(m_report.Page(), m_savedPage); }

private:
    // Only paper, orientation and margins are copied back; bands, objects and texts keep any
    // edits.
    static void restorePaper(TRMPage &page, const TRMPage &from)
    {
        page.PaperSize = from.PaperSize;
        page.PaperWidth = from.PaperWidth;
        page.PaperHeight = from.PaperHeight;
        page.Orientation = from.Orientation;
        page.MarginLeft = from.MarginLeft;
        page.MarginTop = from.MarginTop;
        page.MarginRight = from.MarginRight;
        page.MarginBottom = from.MarginBottom;
    }

    // Errors end the action, never unwind through Qt.
    template <typename F>
    void guarded(F &&action)
    {
        try {
            action();
        } catch (const std::exception &e) {
            QMessageBox::warning(this, windowTitle(), ExceptionMessage(e));
        }
    }

    void pageSetup()
    {
        // The dialog shows and edits the report's margins; drawing resets the
        // printer's own to zero.
        m_printer.setPageLayout(m_report.Page().Layout());
        QPageSetupDialog dialog(&m_printer, this);
        if (dialog.exec() != QDialog::Accepted)
            return;
        guarded([&] {
            const QPageLayout chosen = m_printer.pageLayout();
            TRMPage &page = m_report.Page();
            const QSizeF paper = chosen.pageSize().size(QPageSize::Millimeter);
            // A4 gets the platform code 9, and every other paper gets 256, with its size carried
            // by the width and height in millimetres; for example, Letter becomes 256, 215.9 ×
            // 279.4.
            page.PaperSize = chosen.pageSize().id() == QPageSize::A4 ? 9 : 256;
            page.PaperWidth = paper.width();
            page.PaperHeight = paper.height();
            page.Orientation = chosen.orientation();
            const QMarginsF margins = chosen.margins(QPageLayout::Millimeter);
            page.MarginLeft = margins.left();
            page.MarginTop = margins.top();
            page.MarginRight = margins.right();
            page.MarginBottom = margins.bottom();
            // The pages are rebuilt first so that the page breaks follow the new paper height;
            // updatePreview then asks for the rebuilt pages.
            m_report.PrepareReport();
            m_preview->updatePreview();
        });
    }

    void print()
    {
        QPrintDialog dialog(&m_printer, this);
        // PrintTo applies the report's own paper and margins to the printer, so the paper printed
        // on follows page setup, not this dialog.
        if (dialog.exec() == QDialog::Accepted)
            guarded([&] { m_report.PrintTo(m_printer); });
    }

    TRMReport &m_report;
    // This copy is taken when the dialog opens and is never changed.
    const TRMPage m_savedPage;
    // The preview, page setup and print dialog all share this one printer, so the choices made in
    // one carry over to the others.
    QPrinter m_printer;
    QPrintPreviewWidget *m_preview = nullptr;
};

} // namespace

void TRMReport::ShowReport(QWidget *parent)
{
    // The build runs before any dialog opens, so a build error is thrown to the caller and no
    // preview appears; a PreviewHandler receives pages that are already built.
    PrepareReport();
    if (PreviewHandler) {
        PreviewHandler(*this);
        return;
    }
    InstallCjkFontSubstitutes();
    // Without a parent, the active window owns the dialog; the paper is restored when the form is
    // destroyed after exec returns.
    TRMPreviewForm form(*this, parent ? parent : QApplication::activeWindow());
    form.exec();
}
