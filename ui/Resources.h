#pragma once
// The program's own resources: the skin, the pictures and the icon.

#include <QIcon>
#include <QString>

// Registers the resources of the program (once; later calls do nothing).
void InitUiResources();

// The program's icon, at 48 x 48 and 32 x 32 pixels.
QIcon MainIcon();

// The skin: the style sheet that every window takes.
QString SkinStyleSheet();
