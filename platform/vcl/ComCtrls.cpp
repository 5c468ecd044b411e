#include "platform/vcl/ComCtrls.h"

#include <QCoreApplication>
#include <QThread>
#include <QWindow>

namespace {

// Window-system events and posted events (expose, paint) only.
constexpr QEventLoop::ProcessEventsFlags kPaintOnly =
    QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers;

constexpr int kExposeWait = 2000; // ms: a bound for a loaded display; an expose usually comes at once

} // namespace

TProgressBar::TProgressBar(QWidget *parent) : QProgressBar(parent)
{
    // Painting happens in PaintNow only; a change of position by itself
    // (QProgressBar repaints at once) paints nothing.
    setUpdatesEnabled(false);
    connect(this, &QProgressBar::valueChanged, this, &TProgressBar::positionChanged);
}

void TProgressBar::positionChanged(int value)
{
    if (value < maximum() && m_sincePaint.isValid() && m_sincePaint.elapsed() < PaintInterval)
        return;
    PaintNow();
}

void TProgressBar::PaintNow()
{
    QCoreApplication::processEvents(kPaintOnly);
    // The wait is for the first paint on screen: a position set before the
    // window is shown must not use it up.
    if (!m_exposeAwaited && isVisible()) {
        m_exposeAwaited = true;
        QElapsedTimer waited;
        waited.start();
        const QWindow *handle = window()->windowHandle();
        while (isVisible() && handle && !handle->isExposed() && waited.elapsed() < kExposeWait) {
            QThread::msleep(1);
            QCoreApplication::processEvents(kPaintOnly);
        }
    }
    // One paint: the update that enabling posts finds nothing left to paint.
    setUpdatesEnabled(true);
    repaint();
    setUpdatesEnabled(false);
    m_sincePaint.start();
}
