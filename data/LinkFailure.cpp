/*
 * Composes the texts the manager sees when a server call fails. NoAnswerMessage joins three parts
 * in a fixed order: the failure's own clause, a phrase about what to check (chosen by the
 * failure's reason), and advice that depends on the step and on whether the outcome is unknown.
 * StepFailureMessage rewrites other failures for only two steps and returns empty text for the
 * rest. ELinkFailure keeps the call kind and the original failure, so At can retell the same
 * failure for another step. The constants are fragments shared across several of these sentences.
 */
#include "data/LinkFailure.h"

namespace {

using Reason = TDBXNoAnswer::Reason;

// What to check before signing in again, as a verb phrase.
QString whatToCheck(const TDBXNoAnswer &failure)
{
    // A timeout means the request reached the link, so only the server is named. Every other
    // reason names both the network and the server.
    return failure.Why() == Reason::TimedOut ? QStringLiteral("检查服务器是否正常运行")
                                             : QStringLiteral("检查网络和服务器是否正常运行");
}

const QString kRestart = QStringLiteral("，然后重新启动本程序并登录");

// Nothing but the screen keeps a batch whose recording is not known: the
// manager notes it before the restart clears it.
const QString kNoteTheBatch =
    QStringLiteral("关闭本提示后，请先记下屏幕中间的这批摇号码（重新启动后不再显示，别处也没有保存），再");
const QString kCompareTheBatch = QStringLiteral("，将记下的摇号码与“获得派位”名单核对");

const QString kBatchRecorded = QStringLiteral("这批摇号结果已记录，但重新载入名单时");
const QString kBatchShownAfterRestart = QStringLiteral("，“获得派位”名单中会显示这批摇号码");

QString quoted(const QString &text) { return QStringLiteral("“") + text + QStringLiteral("”"); }

} // namespace

QString NoAnswerMessage(TLinkStep step, TCallKind kind, const TDBXNoAnswer &failure)
{
    const QString happened = failure.Message(); // what happened to the link, as a clause
    const QString check = whatToCheck(failure);
    // A write whose request went out may have been carried out.
    const bool sent = failure.Why() != Reason::NotSent;
    // A read is never of unknown outcome. A write is unknown only once its request went out. A
    // write whose request was never sent gets the "not carried out" texts.
    const bool outcomeUnknown = kind == TCallKind::Write && sent;

    // A case that breaks falls through to the generic texts below. MainWindow always does, and
    // FinishDraw and SaveSettings do so for reads.
    switch (step) {
    case TLinkStep::SignIn:
        // Kind is ignored here. The advice is to sign in again, not to restart, because the next
        // sign-in reconnects.
        return happened + QStringLiteral("。请") + check + QStringLiteral("，然后再次登录");
    case TLinkStep::Recording:
        if (outcomeUnknown)
            return happened + QStringLiteral("，无法确认这批摇号结果是否已记录。") + kNoteTheBatch + check + kRestart
                + kCompareTheBatch;
        return happened + QStringLiteral("，这批摇号结果没有记录。请") + check + kRestart;
    case TLinkStep::ReloadAfterRecording:
        // Kind is ignored because the batch was already recorded before this step; only the reload
        // failed.
        return kBatchRecorded + happened + QStringLiteral("。请") + check + kRestart + kBatchShownAfterRestart;
    case TLinkStep::FinishDraw:
        if (outcomeUnknown)
            return happened + QStringLiteral("，无法确认完成摇号是否已执行。请") + check + kRestart
                + QStringLiteral("，查看“待摇名单”：名单已空，说明完成摇号已执行；名单中仍有人，请再点击一次“完成摇号”");
        if (kind == TCallKind::Write)
            return happened + QStringLiteral("，完成摇号没有执行。请") + check + kRestart
                + QStringLiteral("，再点击一次“完成摇号”");
        break;
    case TLinkStep::SaveSettings:
        if (outcomeUnknown)
            return happened + QStringLiteral("，无法确认摇号设置是否已保存。关闭本提示后，请先记下对话框中的三项设置，再") + check
                + kRestart + QStringLiteral("，打开“摇号设置”，核对每批摇号数量、摇号显示速度和打印派位标题是否与记下的相同");
        if (kind == TCallKind::Write)
            return happened + QStringLiteral("，摇号设置没有保存。请") + check + kRestart
                + QStringLiteral("，再保存一次摇号设置");
        break;
    case TLinkStep::MainWindow:
        break;
    }
    if (outcomeUnknown)
        return happened + QStringLiteral("，无法确认这项操作是否已在服务器上完成。请") + check + kRestart
            + QStringLiteral("，核对这项操作的结果");
    // Reached only by a write that was never sent.
    if (kind == TCallKind::Write)
        return happened + QStringLiteral("，这项操作没有执行。请") + check + kRestart;
    // Reached only by a read.
    return happened + QStringLiteral("。请") + check + kRestart;
}

QString StepFailureMessage(TLinkStep step, const std::exception &failure)
{
    switch (step) {
    case TLinkStep::Recording:
        // The server answers an error only for a batch it did not record.
        if (const auto *answer = dynamic_cast<const TDBXServerError *>(&failure))
            return QStringLiteral("服务器应答出错：") + quoted(answer->Message())
                + QStringLiteral("，这批摇号结果没有记录。请稍后重新启动本程序并登录，再继续摇号");
        break;
    case TLinkStep::ReloadAfterRecording:
        // Applies to any exception type, because whatever failed, the recorded batch stands.
        return kBatchRecorded + QStringLiteral("出错：") + quoted(ExceptionMessage(failure))
            + QStringLiteral("。请稍后重新启动本程序并登录") + kBatchShownAfterRestart;
    case TLinkStep::MainWindow:
    case TLinkStep::SignIn:
    case TLinkStep::FinishDraw:
    case TLinkStep::SaveSettings:
        break;
    }
    // Empty text tells AtLinkStep to rethrow the original failure as it is.
    return QString();
}

// The message is built once, here. m_failure is kept as a copy so that At can rebuild the message
// for another step.
ELinkFailure::ELinkFailure(TLinkStep step, TCallKind kind, const TDBXNoAnswer &failure)
    : TDBXError(NoAnswerMessage(step, kind, failure)), m_kind(kind), m_failure(failure)
{
}
