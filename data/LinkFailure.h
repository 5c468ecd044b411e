#pragma once
// What the manager is told when a call to the server got no answer. It says
// what is known, and no more: whether the call could have changed anything
// (a read cannot), whether the request went out at all, and at which step of
// the manager's work it happened, which decides what to do next.

#include "platform/dbx/DBXCommon.h"

#include <QString>

// A read changes nothing on the server; a write may have been carried out
// even though its answer never came.
enum class TCallKind { Read, Write };

// The step the manager took, where it changes what is known or what to do.
enum class TLinkStep {
    MainWindow,           // the main window and its dialogs: only a restart reconnects
    SignIn,               // the sign-in's own calls: the next "登录" reconnects
    Recording,            // recording the drawn batch
    ReloadAfterRecording, // reloading both lists after the batch was recorded
};

// The message for a call without an answer.
QString NoAnswerMessage(TLinkStep step, TCallKind kind, const TDBXNoAnswer &failure);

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
// its failure told for that step.
template <typename Calls>
auto AtLinkStep(TLinkStep step, Calls &&calls) -> decltype(calls())
{
    try {
        return calls();
    } catch (const ELinkFailure &e) {
        throw e.At(step);
    }
}
