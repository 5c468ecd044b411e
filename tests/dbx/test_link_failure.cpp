// What the manager is told after a call without an answer: decided by the
// step, by whether the call could change anything, and by whether its
// request went out.

#include "data/LinkFailure.h"
#include "data/SMClientUnit.h"
#include "data/untGlobal.h"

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
const std::string kCheckServer = "检查服务器是否正常运行";
const std::string kCheckLink = "检查网络和服务器是否正常运行";
const std::string kRestart = "，然后重新启动本程序并登录";
const std::string kNoteTheBatch = "关闭本提示后，请先记下屏幕中间的这批摇号码（重新启动后不再显示，别处也没有保存），再";
const std::string kCompareTheBatch = "，将记下的摇号码与“获得派位”名单核对";
const std::string kFinishUnknown = "，查看“待摇名单”：名单已空，说明完成摇号已执行；名单中仍有人，请再点击一次“完成摇号”";
const std::string kNoteTheSettings = "关闭本提示后，请先记下对话框中的三项设置，再";
const std::string kCompareTheSettings =
    "，打开“摇号设置”，核对每批摇号数量、摇号显示速度和打印派位标题是否与记下的相同";

const std::vector<Case> kCases{
    // A read changes nothing: only the lost link and what to do.
    {TLinkStep::MainWindow, TCallKind::Read, Reason::TimedOut, kTimedOut + "。请" + kCheckServer + kRestart},
    {TLinkStep::MainWindow, TCallKind::Read, Reason::Lost, kLost + "。请" + kCheckLink + kRestart},
    {TLinkStep::MainWindow, TCallKind::Read, Reason::NotSent, kNotSent + "。请" + kCheckLink + kRestart},
    // A write that went out may have been carried out; one that did not was not.
    {TLinkStep::MainWindow, TCallKind::Write, Reason::TimedOut,
     kTimedOut + "，无法确认这项操作是否已在服务器上完成。请" + kCheckServer + kRestart + "，核对这项操作的结果"},
    {TLinkStep::MainWindow, TCallKind::Write, Reason::Lost,
     kLost + "，无法确认这项操作是否已在服务器上完成。请" + kCheckLink + kRestart + "，核对这项操作的结果"},
    {TLinkStep::MainWindow, TCallKind::Write, Reason::NotSent, kNotSent + "，这项操作没有执行。请" + kCheckLink + kRestart},
    // The sign-in connects anew at every attempt: try again, no restart.
    {TLinkStep::SignIn, TCallKind::Read, Reason::TimedOut, kTimedOut + "。请" + kCheckServer + "，然后再次登录"},
    {TLinkStep::SignIn, TCallKind::Read, Reason::Lost, kLost + "。请" + kCheckLink + "，然后再次登录"},
    // The drawn batch: stored or not is unknown; the screen alone keeps it, so
    // it is noted before the restart and compared after it.
    {TLinkStep::Recording, TCallKind::Write, Reason::TimedOut,
     kTimedOut + "，无法确认这批摇号结果是否已记录。" + kNoteTheBatch + kCheckServer + kRestart + kCompareTheBatch},
    {TLinkStep::Recording, TCallKind::Write, Reason::Lost,
     kLost + "，无法确认这批摇号结果是否已记录。" + kNoteTheBatch + kCheckLink + kRestart + kCompareTheBatch},
    {TLinkStep::Recording, TCallKind::Write, Reason::NotSent, kNotSent + "，这批摇号结果没有记录。请" + kCheckLink + kRestart},
    // The batch's answer was ok: it stands, whatever became of the reload.
    {TLinkStep::ReloadAfterRecording, TCallKind::Read, Reason::TimedOut,
     "这批摇号结果已记录，但重新载入名单时" + kTimedOut + "。请" + kCheckServer + kRestart + "，“获得派位”名单中会显示这批摇号码"},
    {TLinkStep::ReloadAfterRecording, TCallKind::Read, Reason::Lost,
     "这批摇号结果已记录，但重新载入名单时" + kLost + "。请" + kCheckLink + kRestart + "，“获得派位”名单中会显示这批摇号码"},
    // Finishing the draw: the waiting list tells whether it was done.
    {TLinkStep::FinishDraw, TCallKind::Write, Reason::TimedOut,
     kTimedOut + "，无法确认完成摇号是否已执行。请" + kCheckServer + kRestart + kFinishUnknown},
    {TLinkStep::FinishDraw, TCallKind::Write, Reason::Lost,
     kLost + "，无法确认完成摇号是否已执行。请" + kCheckLink + kRestart + kFinishUnknown},
    {TLinkStep::FinishDraw, TCallKind::Write, Reason::NotSent,
     kNotSent + "，完成摇号没有执行。请" + kCheckLink + kRestart + "，再点击一次“完成摇号”"},
    {TLinkStep::FinishDraw, TCallKind::Read, Reason::Lost, kLost + "。请" + kCheckLink + kRestart},
    // Saving the settings: the settings dialog tells what was saved.
    {TLinkStep::SaveSettings, TCallKind::Write, Reason::TimedOut,
     kTimedOut + "，无法确认摇号设置是否已保存。" + kNoteTheSettings + kCheckServer + kRestart + kCompareTheSettings},
    {TLinkStep::SaveSettings, TCallKind::Write, Reason::Lost,
     kLost + "，无法确认摇号设置是否已保存。" + kNoteTheSettings + kCheckLink + kRestart + kCompareTheSettings},
    {TLinkStep::SaveSettings, TCallKind::Write, Reason::NotSent,
     kNotSent + "，摇号设置没有保存。请" + kCheckLink + kRestart + "，再保存一次摇号设置"},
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

// Failures other than a lost link: the recording's error answer means the
// batch is not recorded; anything that ends the reload after a recorded
// batch is told with the batch standing; elsewhere the failure's own text.
TEST(StepFailureMessage, TellsWhatTheStepKnows) {
    const TDBXServerError answer(QStringLiteral("服务器内存不足，请稍后重试"));
    const TDBXError otherFailure(QStringLiteral("名单数据有误"));
    const std::runtime_error foreign("bad_alloc");
    const std::string recordedThen = "这批摇号结果已记录，但重新载入名单时出错：";
    const std::string restartThenSee = "。请稍后重新启动本程序并登录，“获得派位”名单中会显示这批摇号码";
    struct StepCase {
        TLinkStep step;
        const std::exception *failure;
        std::string text;
    };
    const std::vector<StepCase> cases{
        {TLinkStep::Recording, &answer,
         "服务器应答出错：“服务器内存不足，请稍后重试”，这批摇号结果没有记录。请稍后重新启动本程序并登录，再继续摇号"},
        {TLinkStep::Recording, &otherFailure, ""}, // not an answer: what the server did is not known
        {TLinkStep::ReloadAfterRecording, &answer, recordedThen + "“服务器内存不足，请稍后重试”" + restartThenSee},
        {TLinkStep::ReloadAfterRecording, &otherFailure, recordedThen + "“名单数据有误”" + restartThenSee},
        {TLinkStep::ReloadAfterRecording, &foreign, recordedThen + "“bad_alloc”" + restartThenSee},
        {TLinkStep::MainWindow, &answer, ""},
        {TLinkStep::FinishDraw, &answer, ""},
        {TLinkStep::SaveSettings, &answer, ""},
    };
    for (const StepCase &c : cases)
        EXPECT_EQ(str(StepFailureMessage(c.step, *c.failure)), c.text) << "step " << int(c.step);

    try {
        AtLinkStep(TLinkStep::ReloadAfterRecording, [&] { throw answer; });
        FAIL() << "nothing raised";
    } catch (const TDBXError &e) {
        EXPECT_EQ(e.Message(), StepFailureMessage(TLinkStep::ReloadAfterRecording, answer));
    }
    try {
        AtLinkStep(TLinkStep::FinishDraw, [&] { throw answer; });
        FAIL() << "nothing raised";
    } catch (const TDBXServerError &e) {
        EXPECT_EQ(str(e.Message()), "服务器内存不足，请稍后重试");
    }
}

// A call made with no link at all (never signed in) says so in the same words.
TEST(NoLink, TheCallSaysSo) {
    const TServerProxy none;
    try {
        none->RemGetValues(QStringLiteral("D"), QStringLiteral("Q"), QStringLiteral("F"));
        FAIL() << "a call went out without a link";
    } catch (const EInvalidOperation &e) {
        EXPECT_EQ(str(e.Message()), "没有连接服务器，无法执行这项操作。请重新启动本程序并登录");
    }
}

} // namespace
