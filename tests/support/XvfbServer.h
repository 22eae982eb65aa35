#pragma once

#include <QProcess>
#include <QString>

namespace mv::test {

// A private X server (Xvfb) with one screen of the given size, ended when the object goes (and
// with the test program, should that crash). available() is false, with reason() saying why,
// only when no server could start.
//
// Each server gets a display number of its own. With -displayfd alone, Xvfb takes the lowest
// number whose sockets it can bind, and takes no lock file for it: a server started in a network
// namespace (whose abstract sockets are apart) picks the number of one outside, replaces its
// socket file, and both compile their keymap into the same /var/lib/xkb/server-N.xkm at once
// ("XKB: Failed to compile keymap"). A number named on the command line is locked
// (/tmp/.XN-lock, seen from every namespace), so a taken number is refused and the next is tried.
class XvfbServer
{
public:
    explicit XvfbServer(int width = 1024, int height = 768);
    ~XvfbServer();

    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool available() const { return m_available; }
    QString reason() const { return m_reason; }
    QString display() const { return m_display; } // ":N"

    // Whether an X client is answered on the display ":N" (a connection set-up, without
    // authorisation, as Xvfb started here accepts).
    static bool acceptsClients(const QString& display);

private:
    enum class Start
    {
        Ready,
        NumberTaken,
        Failed
    };
    Start startOn(const QString& program, int number, int width, int height);

    QProcess m_process;
    QString m_display;
    QString m_reason;
    bool m_available = false;
};

} // namespace mv::test
