#pragma once
// The sign-in dialog: the first window the manager sees.

#include "platform/ini/IniFiles.h"
#include "protocol/des.h"
#include "platform/vcl/Forms.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>

// The key under which every stored password is enciphered. An installation
// may set its own as "登录密钥" in the configuration file's section; the
// server's stored passwords must then be enciphered under the same key.
inline const QString SignInKeyIniKey = QStringLiteral("登录密钥");
inline const QString DefaultSignInKey = QString::fromUtf16(qv::des::kSignInKey);
// Shown instead of signing in when the file's key is not 8 printable ASCII
// characters.
inline const QString SignInKeyInvalidText = QStringLiteral(
    "配置文件Marlowin.ini中“服务器配置”节的“登录密钥”无效：登录密钥必须恰好是8个可打印的ASCII字符"
    "（英文字母、数字、符号或空格）。请将它改为建立帐户时所用的密钥；未另设密钥时，删除该项即可。");

class TLoginForm : public TForm {
    Q_OBJECT
public:
    TLoginForm();
    ~TLoginForm() override;

    QGroupBox *GroupBox1;
    QLabel *Label1, *Label2;
    QLabel *Image2;
    QPushButton *BitBtn1, *BitBtn2;
    QLabel *Image1;
    QLineEdit *Edit2;
    QPushButton *BitBtn0;
    QLineEdit *Edit1;
    QString DBServerIP;   // as last read from the configuration file, untrimmed
    QString DBServerPort; // as last read from the configuration file, untrimmed

    void FormCreate();
    void FormShow() override;
    void BitBtn0Click(); // server configuration
    void Edit1KeyDown(int key); // Enter moves to the password
    void Edit2KeyDown(int key); // Enter moves on to "登录"
    void BitBtn1Click(); // sign in
    void BitBtn2Click(); // cancel
    void FormCloseQuery(bool &canClose) override;
    void FormDestroy();

};

extern TLoginForm *LoginForm;
extern std::unique_ptr<TIniFile> LoginIniFile;
