#pragma once
// The few operating-system calls the program makes, behind one small layer:
// the Windows call under _WIN32, the nearest Linux equivalent elsewhere.

#include <QString>
#include <cstdint>

class QWidget;

namespace win {

constexpr unsigned LOCALE_SYSTEM_DEFAULT = 0x800;
constexpr unsigned LOCALE_SSHORTDATE = 0x1F;

// Sets a regional setting of the system. Off Windows the value is only
// recorded (there is no system-wide short-date format to change).
bool SetLocaleInfoW(unsigned locale, unsigned item, const QString &value);
QString RecordedShortDateFormat(); // what the last call set, empty before

struct MEMORYSTATUS {
    std::uint32_t dwMemoryLoad = 0; // percent of physical memory in use
    std::uint32_t dwTotalPhys = 0;  // bytes, saturated at the 32-bit maximum
};
void GlobalMemoryStatus(MEMORYSTATUS &status);

// Opens a document or web address with the system's default program.
void ShellExecuteW(QWidget *parent, const QString &file);

// Posts a close request to a window; it is handled by the event loop later.
void PostCloseMessage(QWidget *window);

// Injects a Tab key-down into the input of the focused window.
void keybd_event_Tab();

} // namespace win
