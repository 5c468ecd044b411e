#pragma once
// The draw settings dialog.

#include "platform/vcl/Forms.h"

class TSystemSetForm : public TForm {
    Q_OBJECT
public:
    TSystemSetForm();
};

extern TSystemSetForm *SystemSetForm;
