#pragma once
// The about box.

#include "platform/vcl/Forms.h"

class TAboutBox : public TForm {
    Q_OBJECT
public:
    TAboutBox();
};

extern TAboutBox *AboutBox;
