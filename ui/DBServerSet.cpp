#include "ui/DBServerSet.h"

TDBServerSetForm *DBServerSetForm = nullptr;

TDBServerSetForm::TDBServerSetForm()
{
    SetCaption(QStringLiteral("服务器配置"));
}
