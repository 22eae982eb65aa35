/*
 * Keeps one GENA subscription's state and drives its renewal through the clock.
 * updateSubscriptionID records the SID and expiry and schedules renew. renew asks the manager to
 * subscribe again, and the answer either starts the cycle again or retries once. The last observer
 * to leave asks the manager to unsubscribe, and events go out to the observer list through
 * informObserversOfEvent.
 */
#include "renderers/UPPEventSubscription.h"

#include "renderers/UPPEventClock.h"
#include "renderers/UPPEventSubscriptionManager.h"

#include <algorithm>
#include <cstdio>

UPPSubscriptionTimeout UPPSubscriptionTimeout::fromHeader(const QByteArray& value, bool present)
{
    UPPSubscriptionTimeout timeout;
    timeout.present = present;
    if (!present)
        return timeout;
    QByteArray rest = value.trimmed();
    // The prefix is matched without regard to case, so "SECOND-600" gives 600 and
    // "Second-Infinite" gives infinite.
    if (rest.toLower().startsWith("second-"))
        rest = rest.mid(7);
    if (rest.trimmed().toLower() == "infinite") {
        timeout.infinite = true;
        return timeout;
    }
    qsizetype end = 0;
    // Reads at most nine leading digits so that toInt cannot overflow an int. Trailing text is
    // ignored: "1800x" gives 1800 and "abc" gives 0.
    while (end < rest.size() && end < 9 && rest.at(end) >= '0' && rest.at(end) <= '9')
        ++end;
    timeout.seconds = end > 0 ? rest.left(end).toInt() : 0;
    return timeout;
}

UPPEventSubscription::UPPEventSubscription(QUrl eventSubscriptionURL, QString uniqueServiceName,
                                           UPPEventSubscriptionManager* manager, UPPEventClock* clock)
    : m_eventSubscriptionURL(std::move(eventSubscriptionURL)),
      m_uniqueServiceName(std::move(uniqueServiceName)), m_manager(manager),
      m_clock(clock ? clock : &UPPEventClock::system())
{}

UPPEventSubscription::~UPPEventSubscription()
{
    // A subscription can outlive its manager and clock (a reference posted to the main queue);
    // one with no renewal scheduled leaves the clock alone.
    invalidateTimers();
}

std::optional<qint64> UPPEventSubscription::renewalDelaySeconds(const UPPSubscriptionTimeout& timeout)
{
    if (!timeout.present || timeout.infinite)
        return std::nullopt;
    // A grant of 1800 gives 1770. A grant of 40 gives 30, because 10 is below the minimum, and a
    // grant of 0 also gives 30.
    return std::max<qint64>(kMinimumRenewalSeconds, timeout.seconds - kRenewalLeadSeconds);
}

void UPPEventSubscription::updateSubscriptionID(const QString& sid, const UPPSubscriptionTimeout& timeout)
{
    m_subscriptionID = sid;
    // Every granted SID resets the failure count, so a later renewal failure again gets one retry.
    m_failedRenewals = 0;
    invalidateTimers();
    m_expiryTime.reset();
    if (timeout.present && !timeout.infinite)
        m_expiryTime = m_clock->nowMs() + qint64(timeout.seconds) * 1000;
    if (const auto delay = renewalDelaySeconds(timeout))
        scheduleRenewal(*delay * 1000);
}

void UPPEventSubscription::clearSubscriptionID()
{
    m_subscriptionID.clear();
}

void UPPEventSubscription::invalidateTimers()
{
    if (!m_renewalTime)
        return;
    m_clock->cancel(this);
    m_renewalTime.reset();
}

void UPPEventSubscription::scheduleRenewal(qint64 delayMs)
{
    // Cancelling first keeps at most one pending renewal for each subscription.
    m_clock->cancel(this);
    m_renewalTime = m_clock->nowMs() + delayMs;
    m_clock->schedule(this, delayMs, [this] { renew(); });
}

void UPPEventSubscription::renew()
{
    // Cleared first because the renewal is now running, not scheduled.
    m_renewalTime.reset();
    // A detached subscription stops renewing here.
    if (!m_manager)
        return;
    m_manager->subscriptionExpired(
        this, [this](const QString& sid, const UPPSubscriptionTimeout& timeout, const UPPError& error) {
            if (!error) {
                updateSubscriptionID(sid, timeout);
                return;
            }
            std::printf("[UPnP] Renewing the event subscription of %s failed: %s\n",
                        qPrintable(m_eventSubscriptionURL.toString()), qPrintable(error.description));
            // With the SID cleared, the next attempt goes through the manager's subscribe as a
            // fresh SUBSCRIBE.
            clearSubscriptionID();
            if (++m_failedRenewals > 1)
                return;
            // The retry waits at least 30 s, or until the old expiry if that is later. Failing
            // with 50 s left retries after 50 s; failing with 10 s left retries after 30 s.
            qint64 delayMs = kMinimumRenewalSeconds * 1000;
            if (m_expiryTime)
                delayMs = std::max(delayMs, *m_expiryTime - m_clock->nowMs());
            scheduleRenewal(delayMs);
        });
}

void UPPEventSubscription::addEventObserver(UPPEventSubscriptionDelegate* observer)
{
    // Null and duplicate observers are ignored.
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void UPPEventSubscription::removeEventObserver(UPPEventSubscriptionDelegate* observer)
{
    const auto it = std::find(m_observers.begin(), m_observers.end(), observer);
    if (it == m_observers.end())
        return;
    m_observers.erase(it);
    // Only removing a listed observer can trigger the unsubscribe, and the manager may then drop
    // this record.
    if (m_observers.empty() && m_manager)
        m_manager->unsubscribe(this, nullptr);
}

void UPPEventSubscription::informObserversOfEvent(const QVariantMap& event)
{
    // Loops over a copy so that an observer can add or remove observers from eventReceived; an
    // observer removed meanwhile is not called.
    const auto observers = m_observers;
    for (UPPEventSubscriptionDelegate* observer : observers) {
        if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
            observer->eventReceived(event);
    }
}
