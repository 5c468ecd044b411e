#include "ui/SystemSet.h"

TSystemSetForm *SystemSetForm = nullptr;

TSystemSetForm::TSystemSetForm()
{
    SetCaption(QStringLiteral("摇号设置"));
}
