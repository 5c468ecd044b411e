#pragma once
// The server configuration dialog: address and port of the application
// server, kept in the configuration file beside the program.

#include "platform/ini/IniFiles.h"
#include "platform/vcl/Forms.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>

// The configuration file: "Marlowin.ini" in the program's folder, one section.
QString ServerIniFileName();
inline const QString ServerIniSection = QStringLiteral("服务器配置");
inline const QString ServerIniHostKey = QStringLiteral("服务器地址");
inline const QString ServerIniPortKey = QStringLiteral("服务器端口");
inline const QString DefaultServerHost = QStringLiteral("127.0.0.1");
inline const QString DefaultServerPort = QStringLiteral("211");

class TDBServerSetForm : public TForm {
    Q_OBJECT
public:
    TDBServerSetForm();

    QPushButton *BitBtn1, *BitBtn2;
    QGroupBox *GroupBox1;
    QLabel *Label1;
    QLineEdit *Edit1;
    QLabel *Label2;
    QLineEdit *Edit2;

    void FormCreate();
    void FormShow() override;
    void Edit1KeyDown(int key); // Enter moves to the port
    void Edit2KeyDown(int key); // Enter moves on to "确定"
    void BitBtn1Click(); // save both values and close
    void FormCloseQuery(bool &canClose) override;

protected:
    void showEvent(QShowEvent *event) override;
};

extern TDBServerSetForm *DBServerSetForm;
// The dialog's INI object, from its show handler to its close query.
extern std::unique_ptr<TIniFile> ServerIniFile;
