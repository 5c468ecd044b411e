// What the manager is told after a call without an answer: decided by the
// step, by whether the call could change anything, and by whether its
// request went out.

#include "data/LinkFailure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Reason = TDBXNoAnswer::Reason;
using std::chrono::milliseconds;

std::string str(const QString &s) { return s.toStdString(); }

struct Case {
    TLinkStep step;
    TCallKind kind;
    Reason reason;
    std::string text;
};

const std::string kTimedOut = "服务器在60秒内没有应答，已断开与服务器的连接";
const std::string kLost = "与服务器的连接已中断";
const std::string kNotSent = "与服务器的连接已断开";
const std::string kCheckServer = "请检查服务器是否正常运行";
const std::string kCheckLink = "请检查网络和服务器是否正常运行";
const std::string kRestart = "，然后重新启动本程序并登录";

const std::vector<Case> kCases{
    // A read changes nothing: only the lost link and what to do.
    {TLinkStep::MainWindow, TCallKind::Read, Reason::TimedOut, kTimedOut + "。" + kCheckServer + kRestart},
    {TLinkStep::MainWindow, TCallKind::Read, Reason::Lost, kLost + "。" + kCheckLink + kRestart},
    {TLinkStep::MainWindow, TCallKind::Read, Reason::NotSent, kNotSent + "。" + kCheckLink + kRestart},
    // A write that went out may have been carried out; one that did not was not.
    {TLinkStep::MainWindow, TCallKind::Write, Reason::TimedOut,
     kTimedOut + "，无法确认这项操作是否已在服务器上完成。" + kCheckServer + kRestart + "，核对这项操作的结果"},
    {TLinkStep::MainWindow, TCallKind::Write, Reason::Lost,
     kLost + "，无法确认这项操作是否已在服务器上完成。" + kCheckLink + kRestart + "，核对这项操作的结果"},
    {TLinkStep::MainWindow, TCallKind::Write, Reason::NotSent, kNotSent + "，这项操作没有执行。" + kCheckLink + kRestart},
    // The sign-in connects anew at every attempt: try again, no restart.
    {TLinkStep::SignIn, TCallKind::Read, Reason::TimedOut, kTimedOut + "。" + kCheckServer + "，然后再次登录"},
    {TLinkStep::SignIn, TCallKind::Read, Reason::Lost, kLost + "。" + kCheckLink + "，然后再次登录"},
    // The drawn batch: stored or not is unknown, and where to look.
    {TLinkStep::Recording, TCallKind::Write, Reason::TimedOut,
     kTimedOut + "，无法确认这批摇号结果是否已记录。" + kCheckServer + kRestart + "，在“获得派位”名单中查看是否有这批摇号码"},
    {TLinkStep::Recording, TCallKind::Write, Reason::Lost,
     kLost + "，无法确认这批摇号结果是否已记录。" + kCheckLink + kRestart + "，在“获得派位”名单中查看是否有这批摇号码"},
    {TLinkStep::Recording, TCallKind::Write, Reason::NotSent, kNotSent + "，这批摇号结果没有记录。" + kCheckLink + kRestart},
    // The batch's answer was ok: it stands, whatever became of the reload.
    {TLinkStep::ReloadAfterRecording, TCallKind::Read, Reason::TimedOut,
     "这批摇号结果已记录，但重新载入名单时" + kTimedOut + "。" + kCheckServer + kRestart + "，“获得派位”名单中会显示这批摇号码"},
    {TLinkStep::ReloadAfterRecording, TCallKind::Read, Reason::Lost,
     "这批摇号结果已记录，但重新载入名单时" + kLost + "。" + kCheckLink + kRestart + "，“获得派位”名单中会显示这批摇号码"},
};

TEST(NoAnswerMessage, SaysWhatIsKnownForEachStep) {
    for (const Case &c : kCases) {
        const TDBXNoAnswer failure(c.reason, milliseconds(60000));
        EXPECT_EQ(str(NoAnswerMessage(c.step, c.kind, failure)), c.text)
            << "step " << int(c.step) << ", kind " << int(c.kind) << ", reason " << int(c.reason);
    }
}

TEST(NoAnswerMessage, TheTimeLimitIsTheConnectionsOwn) {
    const TDBXNoAnswer failure(Reason::TimedOut, milliseconds(400));
    EXPECT_EQ(str(NoAnswerMessage(TLinkStep::SignIn, TCallKind::Read, failure)),
              "服务器在0.4秒内没有应答，已断开与服务器的连接。请检查服务器是否正常运行，然后再次登录");
}

// A step retells a failure raised by a call inside it; other errors pass unchanged.
TEST(NoAnswerMessage, AStepRetellsTheFailuresOfItsCalls) {
    const TDBXNoAnswer failure(Reason::Lost, milliseconds(60000));
    try {
        AtLinkStep(TLinkStep::Recording, [&] { throw ELinkFailure(TLinkStep::MainWindow, TCallKind::Write, failure); });
        FAIL() << "nothing raised";
    } catch (const ELinkFailure &e) {
        EXPECT_EQ(e.Message(), NoAnswerMessage(TLinkStep::Recording, TCallKind::Write, failure));
    }
    try {
        AtLinkStep(TLinkStep::Recording, [] { throw TDBXError(QStringLiteral("服务器的错误")); });
        FAIL() << "nothing raised";
    } catch (const ELinkFailure &) {
        FAIL() << "a server's error was retold";
    } catch (const TDBXError &e) {
        EXPECT_EQ(str(e.Message()), "服务器的错误");
    }
    EXPECT_EQ(AtLinkStep(TLinkStep::SignIn, [] { return 7; }), 7);
}

} // namespace
