#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <mutex>

namespace mv {

// Secrets of the user (receiver passwords, pairing keys), one byte string per key. They are kept
// by the desktop's Secret Service (schema "us.tessaly.mirvane.Secret", the key in the attribute
// "key"). When no Secret Service answers, they are kept in memory for this run only and one line
// in the log says so. Secret values are never logged.
//
// The environment variable MIRVANE_SECRETS=memory keeps the application's store in memory from the
// start (tests set it so that they never touch the user's keyring). Every method may be called
// from any thread; calls to the Secret Service block the caller briefly.
class SecretStore
{
public:
    // Where secrets are kept beyond the run.
    class Backend
    {
    public:
        enum class Result
        {
            Ok,
            NotFound,
            Unavailable, // the service did not answer or refused: fall back to memory
        };
        virtual ~Backend() = default;
        virtual Result load(const QString& key, QByteArray* value) = 0;
        virtual Result store(const QString& key, const QByteArray& value) = 0;
        virtual Result remove(const QString& key) = 0;
        // Why the last call answered Unavailable, for the log (never a secret).
        virtual QString lastError() const { return QString(); }
    };

    // The Secret Service through libsecret.
    static std::unique_ptr<Backend> makeSecretServiceBackend();

    // A store over the given backend; without one, secrets are kept in memory only.
    explicit SecretStore(std::unique_ptr<Backend> backend);

    // The application's store: the Secret Service unless MIRVANE_SECRETS=memory.
    static SecretStore& instance();
    // Tests only: drops the application's store; the next instance() makes a new one.
    static void resetForTesting();

    // The secret stored under the key; empty when there is none.
    QByteArray load(const QString& key);
    // Stores the secret under the key; an empty value removes it.
    void store(const QString& key, const QByteArray& value);
    void remove(const QString& key);

    // False once secrets are kept in memory only.
    bool remembersAcrossRuns() const;

private:
    void fallBackToMemory(const QString& reason); // with m_mutex held

    mutable std::mutex m_mutex;
    std::unique_ptr<Backend> m_backend;  // null once in memory only
    QHash<QString, QByteArray> m_values; // every key loaded or stored this run; empty = none
};

} // namespace mv
