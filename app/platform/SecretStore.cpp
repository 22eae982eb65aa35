/*
 * Puts a write-through cache in front of a pluggable secret backend; the one built here uses
 * libsecret's Secret Service. load() answers from m_values first and asks the backend only for
 * keys not yet seen, caching every answer, including an empty one for "none". store() and remove()
 * update the cache first and the backend after it. Any Unavailable answer makes fallBackToMemory()
 * drop the backend for good, and from then on the cache alone holds secrets for the rest of the
 * run. Each store's mutex guards its cache and backend, and a separate mutex guards the lazily
 * made process-wide instance.
 */
#include "platform/SecretStore.h"

// GLib's headers use "signals" as a name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mv {

namespace {

// The single lookup attribute, so each secret is found by its key string alone.
const char* const kAttribute = "key";

const SecretSchema* schema()
{
    // Built once, on first use. The attributes after the first stay zeroed, which ends the
    // attribute list.
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "us.tessaly.mirvane.Secret";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = kAttribute;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &value;
}

void log(const QString& line)
{
    std::printf("[Secrets] %s\n", qPrintable(line));
    std::fflush(stdout);
}

class SecretServiceBackend : public SecretStore::Backend
{
public:
    Result load(const QString& key, QByteArray* value) override
    {
        GError* error = nullptr;
        const QByteArray name = key.toUtf8();
        // Any GError means the service could not be asked, and that counts as Unavailable. No
        // error and no value means there is no secret under this key.
        SecretValue* secret = secret_password_lookup_binary_sync(schema(), nullptr, &error, kAttribute,
                                                                 name.constData(), nullptr);
        if (error)
            return failed(error);
        if (!secret)
            return Result::NotFound;
        gsize length = 0;
        // Binary values may hold zero bytes, so the length reported by libsecret is used rather
        // than a terminator.
        const gchar* bytes = secret_value_get(secret, &length);
        *value = QByteArray(bytes, qsizetype(length));
        secret_value_unref(secret);
        return Result::Ok;
    }

    Result store(const QString& key, const QByteArray& value) override
    {
        GError* error = nullptr;
        const QByteArray name = key.toUtf8();
        // The item label is a fixed prefix plus the key; it never contains the secret.
        const QByteArray label = "Mirvane: " + name;
        SecretValue* secret = secret_value_new(value.constData(), value.size(), "application/octet-stream");
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), secret,
                                          nullptr, &error, kAttribute, name.constData(), nullptr);
        // The value is unreferenced whether or not the store succeeded.
        secret_value_unref(secret);
        return error ? failed(error) : Result::Ok;
    }

    Result remove(const QString& key) override
    {
        GError* error = nullptr;
        const QByteArray name = key.toUtf8();
        const gboolean removed =
            secret_password_clear_sync(schema(), nullptr, &error, kAttribute, name.constData(), nullptr);
        if (error)
            return failed(error);
        // FALSE with no error means that no item matched the key.
        return removed ? Result::Ok : Result::NotFound;
    }

    QString lastError() const override { return m_lastError; }

private:
    // Takes ownership of the GError. Its message is kept for lastError(), the error is freed, and
    // every such error maps to Unavailable.
    Result failed(GError* error)
    {
        m_lastError = QString::fromUtf8(error->message);
        g_error_free(error);
        return Result::Unavailable;
    }

    QString m_lastError;
};

std::mutex s_instanceMutex;
std::unique_ptr<SecretStore> s_instance;

} // namespace

std::unique_ptr<SecretStore::Backend> SecretStore::makeSecretServiceBackend()
{
    return std::make_unique<SecretServiceBackend>();
}

SecretStore::SecretStore(std::unique_ptr<Backend> backend) : m_backend(std::move(backend)) {}

SecretStore& SecretStore::instance()
{
    // The lock ensures that concurrent first callers all get the same single instance.
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    if (!s_instance) {
        const char* mode = std::getenv("MIRVANE_SECRETS");
        // Only the exact value "memory" selects this. Any other value, or an unset variable, uses
        // the Secret Service.
        if (mode && std::strcmp(mode, "memory") == 0) {
            log(QStringLiteral("Secrets are kept in memory for this run only (MIRVANE_SECRETS=memory)."));
            s_instance = std::make_unique<SecretStore>(nullptr);
        } else {
            s_instance = std::make_unique<SecretStore>(makeSecretServiceBackend());
        }
    }
    return *s_instance;
}

void SecretStore::resetForTesting()
{
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    // A reference got from instance() before this call must not be used after it.
    s_instance.reset();
}

void SecretStore::fallBackToMemory(const QString& reason)
{
    // Once m_backend is null this returns at once, so the log line appears at most once per store.
    if (!m_backend)
        return;
    // The error text is read before the backend is destroyed.
    const QString detail = m_backend->lastError();
    m_backend.reset();
    log(QStringLiteral("No Secret Service answered while %1%2; receiver passwords and pairings are kept for "
                       "this run only and will not be remembered.")
            .arg(reason, detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + QLatin1Char(')')));
}

QByteArray SecretStore::load(const QString& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A cached empty value answers "none" without asking the backend again, so a key is asked of
    // the service at most once per run.
    auto it = m_values.constFind(key);
    if (it != m_values.constEnd())
        return it.value();
    QByteArray value;
    if (m_backend) {
        switch (m_backend->load(key, &value)) {
        case Backend::Result::Ok:
            break;
        case Backend::Result::NotFound:
            // The value is cleared so that a miss is always cached as empty, whatever the backend
            // left in it.
            value.clear();
            break;
        case Backend::Result::Unavailable:
            value.clear();
            fallBackToMemory(QStringLiteral("reading \"%1\"").arg(key));
            break;
        }
    }
    // Misses and failures are cached too, as empty values.
    m_values.insert(key, value);
    return value;
}

void SecretStore::store(const QString& key, const QByteArray& value)
{
    // Empty means "none" throughout, so storing an empty value is a removal. This check comes
    // before the lock because remove() takes the lock itself and std::mutex is not recursive.
    if (value.isEmpty()) {
        remove(key);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The cache is updated before the backend, so the value stays readable this run even if the
    // service then fails.
    m_values.insert(key, value);
    if (m_backend && m_backend->store(key, value) == Backend::Result::Unavailable)
        fallBackToMemory(QStringLiteral("storing \"%1\"").arg(key));
}

void SecretStore::remove(const QString& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stores an empty entry instead of erasing the key, so a later load() answers "none" without
    // asking the backend.
    m_values.insert(key, QByteArray());
    // NotFound is not treated as a failure, because removing a key that is missing is harmless.
    if (m_backend && m_backend->remove(key) == Backend::Result::Unavailable)
        fallBackToMemory(QStringLiteral("removing \"%1\"").arg(key));
}

bool SecretStore::remembersAcrossRuns() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_backend != nullptr;
}

} // namespace mv
