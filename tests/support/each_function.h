#pragma once
// A QtTest main that runs each test function in a run of its own. QtTest
// fails a function that lets an exception escape and then rethrows it, which
// would end the program and hide every result after it; here the exception
// ends only that run, and the next function still runs.
//
//     QV_TEST_EACH_FUNCTION_MAIN(TestReport, QTEST_MAIN_SETUP())
//     QV_TEST_EACH_FUNCTION_MAIN(TestIniFile, QTEST_QAPP_SETUP(QCoreApplication))
//
// With arguments (function names, options) it runs once, as QTEST_MAIN does.

#include <QMetaMethod>
#include <QStringList>
#include <QtTest>

#include <exception>

namespace qv::test {

inline bool isTestFunction(const QMetaMethod &m)
{
    static const QList<QByteArray> fixtures{"initTestCase", "cleanupTestCase", "init", "cleanup"};
    return m.methodType() == QMetaMethod::Slot && m.access() == QMetaMethod::Private && m.parameterCount() == 0 &&
           m.returnType() == QMetaType::Void && !fixtures.contains(m.name()) && !m.name().endsWith("_data");
}

// QtTest's result for one run, or 1 when an exception ended it.
template <typename Run>
int guardedRun(const char *what, Run run)
{
    try {
        return run();
    } catch (const std::exception &e) {
        qWarning("%s ended by an exception: %s", what, e.what());
    } catch (...) {
        qWarning("%s ended by an exception", what);
    }
    return 1;
}

inline int execEachFunction(QObject &testObject, int argc, char **argv)
{
    if (argc > 1)
        return guardedRun("the test run", [&] { return QTest::qExec(&testObject, argc, argv); });
    const QString program = QString::fromLocal8Bit(argv[0]);
    const QMetaObject *meta = testObject.metaObject();
    int failed = 0;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (!isTestFunction(method))
            continue;
        const QString name = QString::fromLatin1(method.name());
        failed += guardedRun(method.name().constData(),
                             [&] { return QTest::qExec(&testObject, QStringList{program, name}); });
    }
    return qMin(failed, 127);
}

} // namespace qv::test

#define QV_TEST_EACH_FUNCTION_MAIN(TestObject, ...)                                                                   \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        __VA_ARGS__                                                                                                    \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return qv::test::execEachFunction(tc, argc, argv);                                                             \
    }
