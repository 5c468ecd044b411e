#include "ui/About.h"

TAboutBox *AboutBox = nullptr;

TAboutBox::TAboutBox()
{
    SetCaption(QStringLiteral("关于系统"));
}
