/*
 * Keeps settings as key -> QVariant pairs in memory and writes them to a JSON file, with typed
 * getters that fall back from the stored value to a registered default and then to a zero value.
 * toJson() and fromJson() map QVariants to JSON and back, tagging byte arrays as {"$data": base64}
 * and escaping map keys that start with '$'. m_mutex guards the stored and registered maps and
 * m_dirty; setters mark the store dirty, and noteChanged() starts a one-second single-shot timer
 * on the object's thread, or writes at once when there is no application. synchronize() writes a
 * snapshot through QSaveFile under m_writeMutex; the shared standard() instance is created lazily
 * and deleted by a post-routine, which writes pending changes.
 */
#include "platform/UserDefaults.h"

#include "platform/StandardPaths.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

namespace mv {

namespace {

constexpr int kFlushDelayMs = 1000;
// The one key of a JSON object standing for a byte array; escapeKey() keeps user keys from ever
// equalling it.
const QLatin1String kDataTag("$data");

enum class Kind
{
    Invalid,
    Bool,
    Integer,
    Unsigned,
    Floating,
    String,
    Data,
    List,
    Map,
    Other,
};

// Integer and unsigned types are kept apart so each can be read with the conversion that keeps its
// full range.
Kind kindOf(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return Kind::Invalid;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return Kind::Bool;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
    case QMetaType::Char:
        return Kind::Integer;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return Kind::Unsigned;
    case QMetaType::Double:
    case QMetaType::Float:
        return Kind::Floating;
    case QMetaType::QString:
        return Kind::String;
    case QMetaType::QByteArray:
        return Kind::Data;
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return Kind::List;
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
        return Kind::Map;
    default:
        return Kind::Other;
    }
}

// A double that fits a 64-bit integer, truncated towards zero.
bool truncateToInteger(double value, qint64* out)
{
    // 2^63 is the first double above qint64's range, hence >=; -2^63 itself fits, hence <. NaN and
    // infinities never convert.
    if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
        return false;
    *out = static_cast<qint64>(value);
    return true;
}

// Text converts from YES/true and NO/false in any case, or as a number: "0.0" gives false, "2"
// gives true. NaN, as a double or as text, does not convert.
bool toBool(const QVariant& value, bool* out)
{
    switch (kindOf(value)) {
    case Kind::Bool:
        *out = value.toBool();
        return true;
    case Kind::Integer:
        *out = value.toLongLong() != 0;
        return true;
    case Kind::Unsigned:
        *out = value.toULongLong() != 0;
        return true;
    case Kind::Floating: {
        const double d = value.toDouble();
        if (std::isnan(d))
            return false;
        *out = d != 0.0;
        return true;
    }
    case Kind::String: {
        const QString text = value.toString().trimmed();
        if (text.compare(QLatin1String("YES"), Qt::CaseInsensitive) == 0 ||
            text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
            *out = true;
            return true;
        }
        if (text.compare(QLatin1String("NO"), Qt::CaseInsensitive) == 0 ||
            text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
            *out = false;
            return true;
        }
        bool ok = false;
        const double d = text.toDouble(&ok);
        if (!ok || std::isnan(d))
            return false;
        *out = d != 0.0;
        return true;
    }
    default:
        return false;
    }
}

// Text is tried as an integer first, then as a number truncated towards zero: "42" gives 42, "3.9"
// gives 3, "1e30" does not convert.
bool toInteger(const QVariant& value, qint64* out)
{
    switch (kindOf(value)) {
    case Kind::Bool:
        *out = value.toBool() ? 1 : 0;
        return true;
    case Kind::Integer:
        *out = value.toLongLong();
        return true;
    case Kind::Unsigned:
        *out = static_cast<qint64>(value.toULongLong());
        return true;
    case Kind::Floating:
        return truncateToInteger(value.toDouble(), out);
    case Kind::String: {
        const QString text = value.toString().trimmed();
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        if (ok) {
            *out = n;
            return true;
        }
        const double d = text.toDouble(&ok);
        return ok && truncateToInteger(d, out);
    }
    default:
        return false;
    }
}

bool toDouble(const QVariant& value, double* out)
{
    switch (kindOf(value)) {
    case Kind::Bool:
        *out = value.toBool() ? 1.0 : 0.0;
        return true;
    case Kind::Integer:
        *out = static_cast<double>(value.toLongLong());
        return true;
    case Kind::Unsigned:
        *out = static_cast<double>(value.toULongLong());
        return true;
    case Kind::Floating:
        *out = value.toDouble();
        return true;
    case Kind::String: {
        bool ok = false;
        const double d = value.toString().trimmed().toDouble(&ok);
        if (ok)
            *out = d;
        return ok;
    }
    default:
        return false;
    }
}

// Floating values use 17 significant digits so the text reads back as the same double; lists, maps
// and byte arrays do not convert.
bool toText(const QVariant& value, QString* out)
{
    switch (kindOf(value)) {
    case Kind::String:
        *out = value.toString();
        return true;
    case Kind::Bool:
        *out = value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        return true;
    case Kind::Integer:
        *out = QString::number(value.toLongLong());
        return true;
    case Kind::Unsigned:
        *out = QString::number(value.toULongLong());
        return true;
    case Kind::Floating:
        *out = QString::number(value.toDouble(), 'g', 17);
        return true;
    default:
        return false;
    }
}

// Reads the stored value, else the registered default, else the zero value of the type.
template <typename T, typename Convert>
T convertWithFallback(const QVariant& stored, const QVariant& registered, Convert convert, T zero)
{
    T result{};
    if (stored.isValid() && convert(stored, &result))
        return result;
    if (registered.isValid() && convert(registered, &result))
        return result;
    return zero;
}

// Takes a value of one kind as it is; a value of any other kind does not convert.
template <Kind kKind, typename T, T (QVariant::*kGet)() const> bool asKind(const QVariant& value, T* out)
{
    if (kindOf(value) != kKind)
        return false;
    *out = (value.*kGet)();
    return true;
}

// A key "$data" is written as "$$data" and unescapeKey() strips one '$' on reading, so no user key
// can look like the byte-array tag.
QString escapeKey(const QString& key)
{
    return key.startsWith(QLatin1Char('$')) ? QLatin1Char('$') + key : key;
}

QString unescapeKey(const QString& key)
{
    return key.startsWith(QLatin1Char('$')) ? key.mid(1) : key;
}

QJsonValue toJson(const QVariant& value)
{
    switch (kindOf(value)) {
    case Kind::Invalid:
        return QJsonValue(QJsonValue::Null);
    case Kind::Bool:
        return QJsonValue(value.toBool());
    case Kind::Integer:
        return QJsonValue(value.toLongLong());
    // Values above qint64's range are written as a double, which keeps only about 15 to 17
    // significant digits.
    case Kind::Unsigned: {
        const quint64 n = value.toULongLong();
        if (n <= quint64(std::numeric_limits<qint64>::max()))
            return QJsonValue(qint64(n));
        return QJsonValue(double(n));
    }
    case Kind::Floating:
        return QJsonValue(value.toDouble());
    case Kind::String:
        return QJsonValue(value.toString());
    case Kind::Data: {
        QJsonObject tagged;
        tagged.insert(kDataTag, QString::fromLatin1(value.toByteArray().toBase64()));
        return tagged;
    }
    case Kind::List: {
        QJsonArray array;
        for (const QVariant& element : value.toList())
            array.append(toJson(element));
        return array;
    }
    case Kind::Map: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(escapeKey(it.key()), toJson(it.value()));
        return object;
    }
    case Kind::Other:
        break;
    }
    // Kinds not handled above are left to QJsonValue::fromVariant().
    return QJsonValue::fromVariant(value);
}

QVariant fromJson(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        // Integers written by toJson come back as qint64, exactly.
        return value.toVariant();
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        QVariantList list;
        const QJsonArray array = value.toArray();
        list.reserve(array.size());
        for (const QJsonValue& element : array)
            list.append(fromJson(element));
        return list;
    }
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        // Only an object with exactly one entry, a string under "$data", is read as bytes; any
        // other object becomes a map with its keys unescaped.
        if (object.size() == 1 && object.contains(kDataTag) && object.value(kDataTag).isString())
            return QByteArray::fromBase64(object.value(kDataTag).toString().toLatin1());
        QVariantMap map;
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            map.insert(unescapeKey(it.key()), fromJson(it.value()));
        return map;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    // JSON null becomes an invalid QVariant, which the getters treat as no stored value.
    return QVariant();
}

// Gives each instance a distinct serial; atomic because instances can be made on different
// threads.
std::atomic<quint64> s_nextSerial{1};
// Guards s_standard and s_standardPathOverride.
std::mutex s_standardMutex;
UserDefaults* s_standard = nullptr;
QString s_standardPathOverride;

// Runs as a post-routine when the application object is destroyed, and from
// resetStandardForTesting(); deleting the instance writes its pending changes.
void destroyStandard()
{
    std::lock_guard<std::mutex> lock(s_standardMutex);
    delete s_standard; // writes pending changes
    s_standard = nullptr;
}

} // namespace

// The file is read before any timer exists. Without a QCoreApplication there is no timer, so
// noteChanged() writes every change at once; with one, changes are also written when the
// application is about to quit.
UserDefaults::UserDefaults(const QString& filePath, QObject* parent)
    : QObject(parent), m_filePath(filePath), m_serial(s_nextSerial++)
{
    load();
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    m_flushTimer = new QTimer(this);
    m_flushTimer->setSingleShot(true);
    m_flushTimer->setInterval(kFlushDelayMs);
    connect(m_flushTimer, &QTimer::timeout, this, [this] { synchronize(); });
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { synchronize(); });
    // Made on a worker thread (a first use there): the timer still runs on the main thread.
    if (!parent && thread() != app->thread())
        moveToThread(app->thread());
}

UserDefaults::~UserDefaults()
{
    synchronize();
}

QString UserDefaults::standardFilePath()
{
    return StandardPaths::configFolder() + QStringLiteral("/settings.json");
}

// call_once adds the post-routine once per process even when the instance is recreated after a
// reset; an override path set by resetStandardForTesting() replaces the standard file path.
UserDefaults& UserDefaults::standard()
{
    std::lock_guard<std::mutex> lock(s_standardMutex);
    if (!s_standard) {
        static std::once_flag postRoutineOnce;
        std::call_once(postRoutineOnce, [] { qAddPostRoutine(destroyStandard); });
        s_standard =
            new UserDefaults(s_standardPathOverride.isEmpty() ? standardFilePath() : s_standardPathOverride);
    }
    return *s_standard;
}

// The old instance is destroyed first, so its pending changes reach the old file; the next
// standard() call creates an instance for the new path.
void UserDefaults::resetStandardForTesting(const QString& filePath)
{
    destroyStandard();
    std::lock_guard<std::mutex> lock(s_standardMutex);
    s_standardPathOverride = filePath;
}

// A missing file simply leaves the store empty. A file that cannot be opened or is not a JSON
// object is renamed to "<path>.bad", replacing any earlier one, so the next write does not
// overwrite it.
void UserDefaults::load()
{
    QFile file(m_filePath);
    if (!file.exists())
        return;
    QString problem;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else {
        bool ok = false;
        QVariantMap values = decode(file.readAll(), &ok);
        file.close();
        if (ok) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_persistent = std::move(values);
            return;
        }
        problem = QStringLiteral("not a JSON object");
    }
    // Keep the unreadable file beside the new one rather than overwrite it at the next write.
    const QString keptPath = m_filePath + QStringLiteral(".bad");
    QFile::remove(keptPath);
    const bool kept = QFile::rename(m_filePath, keptPath);
    std::printf("[Settings] The settings file %s could not be read (%s); using the default settings.%s\n",
                qPrintable(m_filePath), qPrintable(problem),
                kept ? qPrintable(QStringLiteral(" The old file was kept as ") + keptPath + QLatin1Char('.'))
                     : "");
    std::fflush(stdout);
}

// Later registrations replace earlier ones for the same key; registered defaults are never written
// to the file.
void UserDefaults::registerDefaults(const QVariantMap& defaults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        m_registered.insert(it.key(), it.value());
}

// Both maps are read under one lock, so a getter sees a stored value and a default from the same
// moment.
QVariant UserDefaults::lookup(const QString& key, QVariant* registered) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *registered = m_registered.value(key);
    return m_persistent.value(key);
}

QVariant UserDefaults::objectForKey(const QString& key) const
{
    QVariant registered;
    const QVariant stored = lookup(key, &registered);
    // The stored value wins even when its type differs from the registered default's.
    return stored.isValid() ? stored : registered;
}

bool UserDefaults::boolForKey(const QString& key) const
{
    QVariant registered;
    const QVariant stored = lookup(key, &registered);
    return convertWithFallback<bool>(stored, registered, toBool, false);
}

qint64 UserDefaults::integerForKey(const QString& key) const
{
    QVariant registered;
    const QVariant stored = lookup(key, &registered);
    return convertWithFallback<qint64>(stored, registered, toInteger, 0);
}

float UserDefaults::floatForKey(const QString& key) const
{
    return static_cast<float>(doubleForKey(key));
}

double UserDefaults::doubleForKey(const QString& key) const
{
    QVariant registered;
    const QVariant stored = lookup(key, &registered);
    return convertWithFallback<double>(stored, registered, toDouble, 0.0);
}

QString UserDefaults::stringForKey(const QString& key) const
{
    QVariant registered;
    const QVariant stored = lookup(key, &registered);
    return convertWithFallback<QString>(stored, registered, toText, QString());
}

QByteArray UserDefaults::dataForKey(const QString& key) const
{
    QVariant registered;
    const QVariant stored = lookup(key, &registered);
    return convertWithFallback<QByteArray>(
        stored, registered, asKind<Kind::Data, QByteArray, &QVariant::toByteArray>, QByteArray());
}

QVariantList UserDefaults::arrayForKey(const QString& key) const
{
    QVariant registered;
    const QVariant stored = lookup(key, &registered);
    return convertWithFallback<QVariantList>(
        stored, registered, asKind<Kind::List, QVariantList, &QVariant::toList>, QVariantList());
}

QVariantMap UserDefaults::dictionaryForKey(const QString& key) const
{
    QVariant registered;
    const QVariant stored = lookup(key, &registered);
    return convertWithFallback<QVariantMap>(stored, registered,
                                            asKind<Kind::Map, QVariantMap, &QVariant::toMap>, QVariantMap());
}

// An invalid or null value removes the key instead of storing it. QVariant equality converts
// between types, so the type id is compared too: replacing an int 1 with a double 1.0 still stores
// the double.
void UserDefaults::setObject(const QString& key, const QVariant& value)
{
    if (kindOf(value) == Kind::Invalid) {
        removeObjectForKey(key);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_persistent.find(key);
        if (it != m_persistent.end() && it.value() == value && it.value().typeId() == value.typeId())
            return;
        m_persistent.insert(key, value);
        m_dirty = true;
    }
    // Called after the lock is released: noteChanged() may call synchronize(), which locks m_mutex
    // itself, and std::mutex is not recursive.
    noteChanged();
}

void UserDefaults::removeObjectForKey(const QString& key)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_persistent.remove(key) == 0)
            return;
        m_dirty = true;
    }
    noteChanged();
}

QVariantMap UserDefaults::persistentDomain() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_persistent;
}

// The timer may only be started from its own thread, so a change made elsewhere queues
// scheduleFlush() to that thread.
void UserDefaults::noteChanged()
{
    if (!m_flushTimer) {
        synchronize(); // no event loop to wait for
        return;
    }
    if (QThread::currentThread() == thread())
        scheduleFlush();
    else
        QMetaObject::invokeMethod(this, &UserDefaults::scheduleFlush, Qt::QueuedConnection);
}

void UserDefaults::scheduleFlush()
{
    // Not restarted by later changes: a steady stream of changes still reaches the file.
    if (!m_flushTimer->isActive())
        m_flushTimer->start();
}

// m_writeMutex keeps two writers from racing on the file. m_dirty is cleared before writing, so a
// change made meanwhile marks the store dirty again; after a failure it is set back so the next
// call retries. Nothing to write answers true.
bool UserDefaults::synchronize()
{
    std::lock_guard<std::mutex> writeLock(m_writeMutex);
    QVariantMap snapshot;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_dirty)
            return true;
        snapshot = m_persistent;
        m_dirty = false;
    }
    const QByteArray json = encode(snapshot);

    QString problem;
    // Everything before the last '/'; a bare file name gives an empty folder and no folder is
    // created.
    const QString folder = m_filePath.section(QLatin1Char('/'), 0, -2);
    if (!folder.isEmpty() && !StandardPaths::ensureFolder(folder)) {
        problem = QStringLiteral("the folder could not be created");
    } else {
        QSaveFile file(m_filePath);
        if (!file.open(QIODevice::WriteOnly)) {
            problem = file.errorString();
        } else {
            // The file is limited to owner read and write before any content is written; after
            // cancelWriting() commit() fails, but the first problem is the one kept.
            if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0)
                problem = QStringLiteral("its permissions could not be set");
            else if (file.write(json) != json.size())
                problem = file.errorString();
            if (!problem.isEmpty())
                file.cancelWriting();
            if (!file.commit() && problem.isEmpty())
                problem = file.errorString();
        }
    }
    if (problem.isEmpty())
        return true;

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dirty = true;
    }
    std::printf("[Settings] Could not write the settings file %s: %s\n", qPrintable(m_filePath),
                qPrintable(problem));
    std::fflush(stdout);
    return false;
}

QByteArray UserDefaults::encode(const QVariantMap& values)
{
    // toJson() of a QVariantMap is always an object, written indented.
    return QJsonDocument(toJson(values).toObject()).toJson(QJsonDocument::Indented);
}

// Anything but a JSON object at the top level answers an empty map with *ok false; ok may be null.
QVariantMap UserDefaults::decode(const QByteArray& json, bool* ok)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    const bool valid = error.error == QJsonParseError::NoError && document.isObject();
    if (ok)
        *ok = valid;
    return valid ? fromJson(document.object()).toMap() : QVariantMap();
}

} // namespace mv
