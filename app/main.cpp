// The program entry: builds the objects that live for the whole run in a
// fixed order, keeps the main window hidden behind the sign-in, then runs
// the message loop.

#include "app/Startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    return RunProgram();
}
