#pragma once
// The progress bar of the GUI platform, for long loops on the GUI thread.

#include <QElapsedTimer>
#include <QProgressBar>

// A smooth progress bar that stays painted while its owner works on the GUI
// thread without returning to the event loop. Each change of position may
// paint it, at most once per PaintInterval (and always on reaching the
// maximum): the pending expose and paint events are handled then, with user
// input held back for the event loop (it reaches no window meanwhile), and
// no timer or socket notifier runs.
class TProgressBar : public QProgressBar {
    Q_OBJECT
public:
    static constexpr int PaintInterval = 50; // ms

    explicit TProgressBar(QWidget *parent = nullptr);

    // Paints the bar now as it stands. The first call waits (a short while at
    // most) until the window system has exposed the window just shown.
    void PaintNow();

private:
    void positionChanged(int value);

    QElapsedTimer m_sincePaint;
    bool m_exposeAwaited = false;
};
