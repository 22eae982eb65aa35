/*
 * Holds at most one screen saver inhibition cookie from the session bus and keeps it in step with
 * whether the service is present. inhibit() records the wish and the reason, then requestCookie()
 * makes a blocking Inhibit call. release() clears the wish and sends UnInhibit with the held
 * cookie. The service watcher drives serviceUnregistered(), which drops the cookie, and
 * serviceRegistered(), which asks again while m_wanted holds. Every change of the cookie goes
 * through setCookie(), so inhibitedChanged fires only when "held" turns into "not held" or back.
 */
#include "platform/ScreenSaverInhibitor.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>

#include <cstdio>

namespace mv {

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");
// Each blocking bus call waits at most three seconds, so a service that does not answer stalls the
// main thread no longer than that.
constexpr int kCallTimeoutMs = 3000;

} // namespace

QString ScreenSaverInhibitor::serviceName()
{
    return QStringLiteral("org.freedesktop.ScreenSaver");
}

ScreenSaverInhibitor::ScreenSaverInhibitor(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_bus(bus),
      m_watcher(new QDBusServiceWatcher(
          serviceName(), m_bus,
          QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this))
{
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { serviceRegistered(); });
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { serviceUnregistered(); });
    // Without an application object there is no quit to hook, and the inhibition is given back
    // only by release() or the destructor.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { release(); });
}

ScreenSaverInhibitor::~ScreenSaverInhibitor()
{
    // The owner is going too: it is not told.
    blockSignals(true);
    release();
}

void ScreenSaverInhibitor::setCookie(uint cookie)
{
    // Emits only on a change between zero and nonzero. Replacing one cookie with another is
    // silent, and so is setting zero over zero.
    const bool was = m_cookie != 0;
    m_cookie = cookie;
    if (was != (m_cookie != 0))
        emit inhibitedChanged(m_cookie != 0);
}

bool ScreenSaverInhibitor::inhibit(const QString& reason)
{
    // The wish and the reason are recorded even when the call below fails, so a service that
    // registers later is asked with the same reason.
    m_wanted = true;
    m_reason = reason;
    if (m_cookie != 0)
        return true;
    return requestCookie();
}

bool ScreenSaverInhibitor::requestCookie()
{
    if (!m_bus.isConnected()) {
        std::printf("[ScreenSaver] No session bus: the display may turn off while streaming.\n");
        return false;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(serviceName(), kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("Mirvane") << m_reason;
    // An error or a timeout comes back as a message that is not a ReplyMessage, which the check
    // below treats as failure.
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        std::printf("[ScreenSaver] Inhibit failed: %s\n", qPrintable(reply.errorMessage()));
        return false;
    }
    const uint cookie = reply.arguments().first().toUInt();
    // Zero is this class's mark for "nothing held", so a zero cookie could not be told apart from
    // no inhibition.
    if (cookie == 0) {
        std::printf("[ScreenSaver] Inhibit answered no cookie.\n");
        return false;
    }
    setCookie(cookie);
    return true;
}

bool ScreenSaverInhibitor::release()
{
    // The wish is dropped first, so even when UnInhibit fails, no later registration asks for a
    // new cookie.
    m_wanted = false;
    if (m_cookie == 0)
        return true;
    QDBusMessage call =
        QDBusMessage::createMethodCall(serviceName(), kPath, kInterface, QStringLiteral("UnInhibit"));
    call << m_cookie;
    const QDBusMessage reply = m_bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        std::printf("[ScreenSaver] UnInhibit failed: %s\n", qPrintable(reply.errorMessage()));
        // A service that has gone took the inhibition with it.
        if (!m_bus.interface() || !m_bus.interface()->isServiceRegistered(serviceName()).value())
            setCookie(0);
        // Answers false only when the call failed and the service is still registered; the cookie
        // is then kept for a later release().
        return m_cookie == 0;
    }
    setCookie(0);
    return true;
}

void ScreenSaverInhibitor::serviceUnregistered()
{
    if (m_cookie == 0)
        return;
    std::printf("[ScreenSaver] The screen saver service left the bus; its inhibition went with it.\n");
    setCookie(0);
}

void ScreenSaverInhibitor::serviceRegistered()
{
    // Asks again only when inhibit() was called with no release since and nothing is held. The
    // result is dropped here, but a success still emits inhibitedChanged through setCookie().
    if (m_wanted && m_cookie == 0)
        requestCookie();
}

} // namespace mv
