#pragma once
// What the manager is told when a call to the server got no answer, or when
// a step where it matters (recording a drawn batch, reloading the lists
// after it) ended with an error. It says what is known, and no more: whether
// the call could have changed anything (a read cannot), whether the request
// went out at all, and at which step of the manager's work it happened,
// which decides what to check and what to do next.

#include "platform/dbx/DBXCommon.h"

#include <QString>
#include <exception>

// A read changes nothing on the server; a write may have been carried out
// even though its answer never came.
enum class TCallKind { Read, Write };

// The step the manager took, where it changes what is known or what to do.
enum class TLinkStep {
    MainWindow,           // the main window and its dialogs: only a restart reconnects
    SignIn,               // the sign-in's own calls: the next "登录" reconnects
    Recording,            // recording the drawn batch
    ReloadAfterRecording, // reloading both lists after the batch was recorded
    FinishDraw,           // "完成摇号"
    SaveSettings,         // saving the draw settings ("摇号设置")
};

// The message for a call without an answer.
QString NoAnswerMessage(TLinkStep step, TCallKind kind, const TDBXNoAnswer &failure);

// The message for any other failure that ended a step, where the step makes
// it mean more than its own text: an error answer to the recording (the
// server carried nothing out, so the batch is not recorded), and any failure
// of the reload after a recorded batch (the batch stands). The empty text
// for the rest: the failure's own message says all that is known.
QString StepFailureMessage(TLinkStep step, const std::exception &failure);

// A call without an answer, its message told for the step it belongs to.
class ELinkFailure : public TDBXError {
public:
    ELinkFailure(TLinkStep step, TCallKind kind, const TDBXNoAnswer &failure);
    // The same failure, told for another step.
    ELinkFailure At(TLinkStep step) const { return ELinkFailure(step, m_kind, m_failure); }

private:
    TCallKind m_kind;
    TDBXNoAnswer m_failure;
};

// Runs the calls of one step; a call among them that gets no answer raises
// its failure told for that step, and so does any other failure that the
// step tells in its own words (StepFailureMessage).
template <typename Calls>
auto AtLinkStep(TLinkStep step, Calls &&calls) -> decltype(calls())
{
    try {
        return calls();
    } catch (const ELinkFailure &e) {
        throw e.At(step);
    } catch (const std::exception &e) {
        const QString told = StepFailureMessage(step, e);
        if (told.isEmpty())
            throw;
        throw TDBXError(told);
    }
}
