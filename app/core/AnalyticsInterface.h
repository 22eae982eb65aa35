#pragma once

#include <QString>
#include <QtGlobal>

namespace mv {

// Usage analytics as the senders and the controller send them: one event is an action, a label
// and an integer value. The program fills it with the analytics wrapper when the analytics
// library is present; without it (null) no event is sent.
class AnalyticsInterface
{
public:
    virtual ~AnalyticsInterface() = default;
    // An event without an action is dropped.
    virtual void sendEvent(const QString& action, const QString& label, qint64 value) = 0;
};

} // namespace mv
