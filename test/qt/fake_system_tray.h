// FakeSystemTray: on an X server, a window that owns the system-tray
// selection of the default screen, so that the toolkit sees a system tray
// (and shows its own balloon messages) where no desktop panel runs, as
// under xvfb-run. It embeds nothing. On any other platform it does nothing
// and Active() is false.
#ifndef TARNVALE_TEST_QT_FAKE_SYSTEM_TRAY_H
#define TARNVALE_TEST_QT_FAKE_SYSTEM_TRAY_H

#include <cstdint>

struct xcb_connection_t;

class FakeSystemTray {
public:
    FakeSystemTray();
    ~FakeSystemTray();
    FakeSystemTray(const FakeSystemTray&) = delete;
    FakeSystemTray& operator=(const FakeSystemTray&) = delete;

    bool Active() const { return m_connection != nullptr; }

private:
    xcb_connection_t* m_connection{nullptr};
    uint32_t m_window{0};
};

#endif  // TARNVALE_TEST_QT_FAKE_SYSTEM_TRAY_H
