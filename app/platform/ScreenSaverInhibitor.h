#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

class QDBusServiceWatcher;

namespace mv {

// Keeps the display awake through the session's org.freedesktop.ScreenSaver service: Inhibit
// hands out a cookie, UnInhibit gives it back. The inhibition is given back at release(), at the
// application's quit and in the destructor; when the service leaves the bus its cookie is dropped
// (the inhibition went with it) and, while one is still wanted, asked for again when a service
// comes back. Main thread only.
//
// inhibitedChanged tells every change of isInhibited(), whatever its cause (a call here, the
// service leaving or coming back, the application's quit), except in the destructor.
class ScreenSaverInhibitor : public QObject
{
    Q_OBJECT
public:
    explicit ScreenSaverInhibitor(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                                  QObject* parent = nullptr);
    ~ScreenSaverInhibitor() override;

    // Asks for the inhibition unless one is held; answers whether one is held afterwards.
    bool inhibit(const QString& reason);
    // Gives the held inhibition back; answers whether none is held afterwards.
    bool release();

    bool isInhibited() const { return m_cookie != 0; }
    // Whether an inhibition is wanted (inhibit() called and not released since).
    bool isWanted() const { return m_wanted; }

    static QString serviceName();

signals:
    void inhibitedChanged(bool inhibited);

private:
    void serviceRegistered();
    void serviceUnregistered();
    bool requestCookie();
    void setCookie(uint cookie);

    QDBusConnection m_bus;
    QDBusServiceWatcher* m_watcher;
    QString m_reason;
    uint m_cookie = 0;
    bool m_wanted = false;
};

} // namespace mv
