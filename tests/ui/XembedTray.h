#pragma once

#include <QPoint>
#include <QRect>
#include <QString>

#include <memory>

class QSocketNotifier;
struct xcb_connection_t;

namespace mv::test {

// A bare system tray of the XEmbed kind on an X display, for the tests: it owns the tray
// selection of screen 0, answers a dock request by taking the icon's window into its own strip
// (placed at `area`), and maps it there; one icon at a time, the latest. It runs on the Qt event
// loop of the test program (its own X connection, apart from Qt's). available() is false, with
// reason() saying why, when the display cannot be reached or another tray owns the selection.
class XembedTray
{
public:
    XembedTray(const QString& display, const QRect& area);
    ~XembedTray();

    XembedTray(const XembedTray&) = delete;
    XembedTray& operator=(const XembedTray&) = delete;

    bool available() const { return m_available; }
    QString reason() const { return m_reason; }
    // Whether an icon has asked to dock (and was taken in).
    bool hasIcon() const { return m_icon != 0; }
    // The centre of the docked icon, in screen coordinates.
    QPoint iconCentre() const;

private:
    void readEvents();

    xcb_connection_t* m_connection = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QRect m_area;
    uint32_t m_window = 0;
    uint32_t m_opcodeAtom = 0;
    uint32_t m_icon = 0;
    bool m_available = false;
    QString m_reason;
};

} // namespace mv::test
