#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <mutex>

class QTimer;

namespace mv {

// The user's settings: a registration domain of defaults kept in memory only, and a persistent
// domain kept in a JSON file (written atomically, mode 0600). Reads look at the persistent domain
// first, then at the registration domain.
//
// Every method may be called from any thread. A change schedules a write about one second later
// on the main thread (several changes in that second make one write); synchronize() writes at
// once, and the store writes itself when the application is about to quit.
//
// Typed reads convert like the classic property-list defaults do (a number read as a boolean is
// true when it is not zero, "YES" reads as true, an integer reads as a float, a double is
// truncated to an integer). A value that cannot be converted (a list read as a number, "abc" read
// as an integer) reads as the registered default of its key, and as NO, 0 or empty when the key
// has no registered default.
//
// File format: a JSON object of the persistent domain. Integers stay exact 64-bit integers; binary
// data is written as {"$data": "<base64>"}; lists and maps nest freely. A map key that begins with
// "$" is written with one more "$" in front, so no stored map is mistaken for a tagged value.
class UserDefaults : public QObject
{
    Q_OBJECT
public:
    // A store kept in the given file; the file is read at once when it exists. Create it on the
    // main thread after the QCoreApplication exists (the flush timer lives there).
    explicit UserDefaults(const QString& filePath, QObject* parent = nullptr);
    ~UserDefaults() override; // writes pending changes

    // The application's store, in StandardPaths::configFolder()/settings.json.
    static UserDefaults& standard();
    static QString standardFilePath();

    // Tests only: writes and drops the application's store, so that the next standard() reads
    // the file again (at the given path, or the standard one when empty).
    static void resetStandardForTesting(const QString& filePath = QString());

    QString filePath() const { return m_filePath; }

    // A number no other store of this run has: tells a new store from an earlier one at the same
    // address.
    quint64 serial() const { return m_serial; }

    void registerDefaults(const QVariantMap& defaults);

    QVariant objectForKey(const QString& key) const; // invalid when absent from both domains
    bool boolForKey(const QString& key) const;
    qint64 integerForKey(const QString& key) const;
    float floatForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;
    QString stringForKey(const QString& key) const;  // numbers convert to their text
    QByteArray dataForKey(const QString& key) const; // binary data only
    QVariantList arrayForKey(const QString& key) const;
    QVariantMap dictionaryForKey(const QString& key) const;

    // Stores a value (bool, integers, floating point, QString, QByteArray, QVariantList,
    // QStringList, QVariantMap). An invalid or null QVariant removes the key.
    void setObject(const QString& key, const QVariant& value);
    void setBool(const QString& key, bool value) { setObject(key, value); }
    void setInteger(const QString& key, qint64 value) { setObject(key, value); }
    void setFloat(const QString& key, float value) { setObject(key, double(value)); }
    void setDouble(const QString& key, double value) { setObject(key, value); }
    void removeObjectForKey(const QString& key);

    // The stored values only (no registered defaults).
    QVariantMap persistentDomain() const;

    // Writes pending changes to the file now. Answers false when the file could not be written
    // (the changes stay pending and a later write tries again).
    bool synchronize();

    // The file format, shared with other stores that keep property-list values as JSON.
    static QByteArray encode(const QVariantMap& values);
    static QVariantMap decode(const QByteArray& json, bool* ok = nullptr);

private:
    void load();
    void noteChanged(); // called with m_mutex not held
    void scheduleFlush();
    QVariant lookup(const QString& key, QVariant* registered) const;

    const QString m_filePath;
    const quint64 m_serial;
    QTimer* m_flushTimer = nullptr;

    mutable std::mutex m_mutex; // guards the two domains and m_dirty
    QVariantMap m_registered;
    QVariantMap m_persistent;
    bool m_dirty = false;

    std::mutex m_writeMutex; // serialises file writes, taken before m_mutex
};

} // namespace mv
