#include "data/LinkFailure.h"

namespace {

using Reason = TDBXNoAnswer::Reason;

QString whatToCheck(const TDBXNoAnswer &failure)
{
    return failure.Why() == Reason::TimedOut ? QStringLiteral("请检查服务器是否正常运行")
                                             : QStringLiteral("请检查网络和服务器是否正常运行");
}

const QString kRestart = QStringLiteral("，然后重新启动本程序并登录");

} // namespace

QString NoAnswerMessage(TLinkStep step, TCallKind kind, const TDBXNoAnswer &failure)
{
    const QString happened = failure.Message(); // what happened to the link, as a clause
    const QString check = whatToCheck(failure);
    // A write whose request went out may have been carried out.
    const bool sent = failure.Why() != Reason::NotSent;
    const bool outcomeUnknown = kind == TCallKind::Write && sent;

    switch (step) {
    case TLinkStep::SignIn:
        return happened + QStringLiteral("。") + check + QStringLiteral("，然后再次登录");
    case TLinkStep::Recording:
        if (outcomeUnknown)
            return happened + QStringLiteral("，无法确认这批摇号结果是否已记录。") + check + kRestart
                + QStringLiteral("，在“获得派位”名单中查看是否有这批摇号码");
        return happened + QStringLiteral("，这批摇号结果没有记录。") + check + kRestart;
    case TLinkStep::ReloadAfterRecording:
        return QStringLiteral("这批摇号结果已记录，但重新载入名单时") + happened + QStringLiteral("。") + check
            + kRestart + QStringLiteral("，“获得派位”名单中会显示这批摇号码");
    case TLinkStep::MainWindow:
        break;
    }
    if (outcomeUnknown)
        return happened + QStringLiteral("，无法确认这项操作是否已在服务器上完成。") + check + kRestart
            + QStringLiteral("，核对这项操作的结果");
    if (kind == TCallKind::Write)
        return happened + QStringLiteral("，这项操作没有执行。") + check + kRestart;
    return happened + QStringLiteral("。") + check + kRestart;
}

ELinkFailure::ELinkFailure(TLinkStep step, TCallKind kind, const TDBXNoAnswer &failure)
    : TDBXError(NoAnswerMessage(step, kind, failure)), m_kind(kind), m_failure(failure)
{
}
