#pragma once
// The server configuration dialog: address and port of the application server.

#include "platform/vcl/Forms.h"

class TDBServerSetForm : public TForm {
    Q_OBJECT
public:
    TDBServerSetForm();
};

extern TDBServerSetForm *DBServerSetForm;
