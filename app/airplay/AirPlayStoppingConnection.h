#pragma once

#include "airplay/AirPlaySenderConnection.h"

#include <QString>

#include <functional>
#include <memory>

// A play connection whose stop is on its way when the sender that decided it goes (the user's
// Stop and a track change let the sender go on the next event-loop turn). It owns itself from
// then on: the stop already written is read and answered, or the connection ends, or the reply
// deadline passes; then it closes, `closed` runs, and it is deleted from the event loop. Nothing
// calls back into the sender that let it go. Main thread only.
class AirPlayStoppingConnection : public ZRAirPlaySenderConnectionDelegate
{
public:
    // Takes a connection that is closing once answered (closeWhenAnswered); any other closes at once.
    static void adopt(std::unique_ptr<AirPlaySenderConnection> connection, const QString& deviceName,
                      std::function<void()> closed);
    // The connections still waiting for their answers.
    static int pendingCount();

    ~AirPlayStoppingConnection() override;

private:
    AirPlayStoppingConnection(std::unique_ptr<AirPlaySenderConnection> connection, const QString& deviceName,
                              std::function<void()> closed);
    void connectionDidCloseWhenAnswered(AirPlaySenderConnection* connection) override;

    std::unique_ptr<AirPlaySenderConnection> m_connection;
    QString m_deviceName;
    std::function<void()> m_closed;
};
