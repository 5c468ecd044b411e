#pragma once
// Runs the whole program (start-up to exit) under a test script: each step is
// a timer callback on the GUI thread, so that modal dialogs can be driven
// while they run. A failed check ends the program at once instead of leaving
// a modal dialog waiting, and a watchdog ends a program that does not end.

#include "app/Startup.h"
#include "platform/vcl/Forms.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace qv::test {

// Runs `fn` after `ms` milliseconds of the program's own event loop; a step
// still pending when `context` is destroyed is dropped.
inline void step(int ms, std::function<void()> fn, QObject *context = qApp)
{
    QTimer::singleShot(ms, context, [fn = std::move(fn)] {
        fn();
        if (QTest::currentTestFailed() && Application)
            Application->Terminate();
    });
}

// Ends a program that has not ended within `ms`, failing the test.
inline void armWatchdog(QTimer &watchdog, int ms)
{
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (Application)
            Application->Terminate();
        QFAIL("the program did not end");
    });
    watchdog.start(ms);
}

// Runs the program with a script that begins once the sign-in dialog is up;
// returns the program's exit code.
inline int runProgram(std::function<void()> script, int watchdogMs = 20000)
{
    step(20, std::move(script));
    QTimer watchdog;
    armWatchdog(watchdog, watchdogMs);
    return RunProgram();
}

} // namespace qv::test
