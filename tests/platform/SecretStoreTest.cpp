/*
 * Tests the secret store against a fake backend over a keyring owned by the test, so stored items
 * outlive each store. A store writes through to the backend and keeps loaded values in memory, so
 * a repeated load makes no backend call; storing an empty value removes the key. When the backend
 * is unavailable, the store keeps secrets in memory for the rest of the run, stops calling the
 * backend and logs one line that holds no secret. The last tests cover the secret service backend
 * on an unreachable bus and the environment switch to memory mode.
 */
#include "platform/SecretStore.h"

#include <QHash>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// A keyring kept by the test: survives the stores made over it, and can stop answering.
struct FakeKeyring
{
    // The keyring outlives the stores and backends built over it, so a second store can see what
    // the first one wrote.
    QHash<QString, QByteArray> items;
    bool answering = true;
    // Counts every backend call, whether answered or not, so a test can show that a store stopped
    // calling or answered from memory.
    int calls = 0;
};

class FakeBackend : public mv::SecretStore::Backend
{
public:
    explicit FakeBackend(FakeKeyring* keyring) : m_keyring(keyring) {}

    Result load(const QString& key, QByteArray* value) override
    {
        if (!begin())
            return Result::Unavailable;
        if (!m_keyring->items.contains(key))
            return Result::NotFound;
        *value = m_keyring->items.value(key);
        return Result::Ok;
    }
    Result store(const QString& key, const QByteArray& value) override
    {
        if (!begin())
            return Result::Unavailable;
        m_keyring->items.insert(key, value);
        return Result::Ok;
    }
    Result remove(const QString& key) override
    {
        if (!begin())
            return Result::Unavailable;
        // Returns NotFound when the key was absent and Ok when an item was removed.
        return m_keyring->items.remove(key) ? Result::Ok : Result::NotFound;
    }
    QString lastError() const override { return QStringLiteral("the keyring is locked"); }

private:
    // Every backend method goes through here, so calls counts attempts, and setting answering to
    // false makes each one report Unavailable.
    bool begin()
    {
        ++m_keyring->calls;
        return m_keyring->answering;
    }

    FakeKeyring* m_keyring;
};

// The explicit length 16 is the 15 characters of the literal plus its terminating zero, so the
// value contains bytes that are not text and must round-trip as raw bytes.
const QByteArray kSecret("s3cr3t-\x01\x02-value", 16);

TEST(SecretStoreTest, SecretsOutliveTheStoreThroughTheBackend)
{
    FakeKeyring keyring;
    {
        mv::SecretStore store(std::make_unique<FakeBackend>(&keyring));
        store.store("Pairing", kSecret);
        store.store("Password", "pw");
        // An empty value deletes the key instead of storing empty bytes, as keyring.items shows
        // once the store is gone.
        store.store("Password", QByteArray()); // empty removes
        EXPECT_TRUE(store.remembersAcrossRuns());
    }
    EXPECT_FALSE(keyring.items.contains("Password"));

    mv::SecretStore next(std::make_unique<FakeBackend>(&keyring));
    // The new store starts with an empty memory, so this load reaches the keyring the first store
    // wrote.
    EXPECT_EQ(next.load("Pairing"), kSecret);
    EXPECT_TRUE(next.load("Password").isEmpty());
    const int callsAfterFirstLoads = keyring.calls;
    EXPECT_EQ(next.load("Pairing"), kSecret); // answered from memory
    EXPECT_EQ(keyring.calls, callsAfterFirstLoads);
    next.remove("Pairing");
    EXPECT_TRUE(next.load("Pairing").isEmpty());
    EXPECT_TRUE(keyring.items.isEmpty());
}

TEST(SecretStoreTest, WithoutAnsweringServiceSecretsLastForTheRunAndAreNeverLogged)
{
    FakeKeyring keyring;
    keyring.answering = false;
    mv::SecretStore store(std::make_unique<FakeBackend>(&keyring));

    ::testing::internal::CaptureStdout();
    store.store("Pairing", kSecret);
    store.store("Password", "hunter2");
    EXPECT_EQ(store.load("Pairing"), kSecret);
    EXPECT_EQ(store.load("Password"), QByteArray("hunter2"));
    EXPECT_TRUE(store.load("Other").isEmpty());
    const std::string log = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(store.remembersAcrossRuns());
    // Only the first store call reached the backend; after Unavailable the store keeps everything
    // in memory from then on.
    EXPECT_EQ(keyring.calls, 1); // no further tries once it failed
    // Exactly one line is logged for the failure, and neither secret appears in it.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("will not be remembered"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
}

TEST(SecretStoreTest, SecretServiceThatCannotBeReachedFallsBackToMemory)
{
    // A session bus address where nothing listens: libsecret fails at once, and no real keyring
    // is touched.
    const QByteArray savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // This points libsecret at a socket path that does not exist, so connecting fails at once; the
    // old address is restored at the end of the test.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mirvane-test-bus");
    {
        mv::SecretStore store(mv::SecretStore::makeSecretServiceBackend());
        ::testing::internal::CaptureStdout();
        store.store("Password", "hunter2");
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(store.remembersAcrossRuns());
        EXPECT_EQ(store.load("Password"), QByteArray("hunter2"));
        EXPECT_NE(log.find("[Secrets] "), std::string::npos) << log;
        EXPECT_EQ(log.find("hunter2"), std::string::npos);
    }
    // A null saved value means the variable was unset before, so it is removed rather than set to
    // empty.
    if (savedBus.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus);
}

TEST(SecretStoreTest, MemoryModeIsChosenByTheEnvironment)
{
    qputenv("MIRVANE_SECRETS", "memory");
    // resetForTesting drops the singleton, so instance() is built again and reads MIRVANE_SECRETS;
    // it is reset again at the end, so the next caller of instance gets a new store.
    mv::SecretStore::resetForTesting();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(mv::SecretStore::instance().remembersAcrossRuns());
    mv::SecretStore::instance().store("Password", "pw");
    EXPECT_EQ(mv::SecretStore::instance().load("Password"), QByteArray("pw"));
    ::testing::internal::GetCapturedStdout();
    mv::SecretStore::resetForTesting();
}

} // namespace
