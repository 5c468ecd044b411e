// The export's progress window on a real X display: it is painted while its
// caller loops on the GUI thread, at most once per paint interval, and input
// sent to the main window meanwhile waits until the caller is done.

#include "data/untGlobal.h"
#include "platform/vcl/ComCtrls.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProgressBar>
#include <QScreen>
#include <QtTest>
#include <memory>
#include <thread>

namespace {

// A main window that counts the clicks and keys it receives.
class MainWindow : public QWidget {
public:
    int clicks = 0;
    int keys = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++clicks; }
    void keyPressEvent(QKeyEvent *) override { ++keys; }
};

class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// What the X server shows of the progress window: the number of columns
// (along its middle row) in the bar's colour, and whether every column is
// in the bar's or the background's colour.
struct Shown {
    int filled = 0;
    bool onlyBarColours = true;
    QColor other; // the first colour that is neither
};

Shown shownOnScreen(const QWidget &window)
{
    const QRect r = window.geometry();
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
    Shown shown;
    for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, image.height() / 2);
        if (c == QColor(51, 102, 204))
            ++shown.filled;
        else if (c != QColor(224, 237, 255) && shown.onlyBarColours) {
            shown.onlyBarColours = false;
            shown.other = c;
        }
    }
    return shown;
}

// What the X server shows once it agrees with `expected`, or after 5 s. The
// X server is a process of its own that may lag behind under load (mapping
// the window, showing what was drawn). No event is processed meanwhile: what
// shows, the program painted (and had exposed) before.
template <typename Expected>
Shown shownOnScreenOnce(const QWidget &window, Expected expected)
{
    QElapsedTimer waited;
    waited.start();
    Shown shown = shownOnScreen(window);
    while (!expected(shown) && waited.elapsed() < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        shown = shownOnScreen(window);
    }
    return shown;
}

// A click and a key press on the main window, through the X server.
void sendInputTo(const QWidget &main)
{
    const QPoint at = main.geometry().center() / 2;
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"),
                               {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                QStringLiteral("click"), QStringLiteral("1"), QStringLiteral("key"), QStringLiteral("a")}),
             0);
}

} // namespace

class TestProgress : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "runs on an X display");
    }

    void barIsPaintedWhileItsCallerLoops()
    {
        MainWindow main;
        main.setGeometry(QGuiApplication::primaryScreen()->geometry());
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));

        const int steps = 2000;
        QElapsedTimer showing;
        showing.start();
        QProgressBar *bar = ShowProgressWindow(steps);
        std::unique_ptr<QWidget> window(bar->parentWidget());
        const qint64 shownIn = showing.elapsed();
        const bool exposed = window->windowHandle() && window->windowHandle()->isExposed();

        // Shown at once, the empty bar and not a black rectangle.
        Shown shown = shownOnScreenOnce(*window, [](const Shown &s) {
            return s.onlyBarColours && s.filled == 0;
        });
        QVERIFY2(shown.onlyBarColours, qPrintable(QStringLiteral("%1 shown; the window %2 after %3 ms")
                                                      .arg(shown.other.name(), exposed ? "exposed" : "not exposed")
                                                      .arg(shownIn)));
        QCOMPARE(shown.filled, 0);

        PaintCounter counter;
        bar->installEventFilter(&counter);

        // Rows written one after another, with input for the main window
        // half-way through.
        QElapsedTimer clock;
        clock.start();
        for (int row = 1; row <= steps; ++row) {
            bar->setValue(bar->value() + 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (row == steps / 2) {
                sendInputTo(main);
                // The next advance after a paint interval paints the bar.
                std::this_thread::sleep_for(std::chrono::milliseconds(TProgressBar::PaintInterval + 10));
                bar->setValue(bar->value() + 1);
                ++row;
                const int expected = 250 * row / steps;
                shown = shownOnScreenOnce(*window, [expected](const Shown &s) {
                    return s.onlyBarColours && qAbs(s.filled - expected) <= 2;
                });
                QVERIFY2(shown.onlyBarColours, qPrintable(shown.other.name()));
                QVERIFY2(qAbs(shown.filled - expected) <= 2, qPrintable(QString::number(shown.filled)));
            }
        }
        const qint64 elapsed = clock.elapsed();

        // Painted no more than once per interval, and full at the last step.
        QVERIFY2(counter.paints <= elapsed / TProgressBar::PaintInterval + 3,
                 qPrintable(QStringLiteral("%1 paints in %2 ms").arg(counter.paints).arg(elapsed)));
        shown = shownOnScreenOnce(*window, [](const Shown &s) {
            return s.onlyBarColours && s.filled == 250;
        });
        QVERIFY2(shown.onlyBarColours, qPrintable(shown.other.name()));
        QCOMPARE(shown.filled, 250);

        // Nothing reached the main window while the rows were written; the
        // event loop delivers the input afterwards.
        QCOMPARE(main.clicks, 0);
        QCOMPARE(main.keys, 0);
        window.reset();
        QTRY_COMPARE(main.clicks, 1);
        QTRY_COMPARE(main.keys, 1);
    }
};

QTEST_MAIN(TestProgress)
#include "test_progress.moc"
