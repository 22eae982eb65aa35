// The event channel's handling of what the receiver sends. The first byte picks the generation
// and the size of the reads: legacy (plain HTTP after the upgrade's reply) or AirPlay 2 (the rest
// of the input sealed with the channel's keys, so that it opens). Delegate calls are counted.
#include "airplay/AirPlayChannelCipher.h"
#include "airplay/AirPlayCrypto.h"
#include "airplay/AirPlaySenderReverseConnection.h"
#include "airplay/AirPlayTransport.h"

#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

class ScriptedTransport : public AirPlayTransport
{
public:
    void setHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }
    void connectToHost(const QString&, quint16) override {}
    void write(const QByteArray&) override {}
    void close() override { m_closed = true; }
    void feed(const QByteArray& bytes)
    {
        if (!m_closed && m_handlers.received)
            m_handlers.received(bytes);
    }

private:
    Handlers m_handlers;
    bool m_closed = false;
};

struct CountingDelegate : ZRAirPlaySenderConnectionDelegate
{
    int calls = 0;
    void playbackStateDidChange(const QString&, const QVariantMap&) override { ++calls; }
    void playbackPositionDidChange(double) override { ++calls; }
    void playbackDurationDidChange(double) override { ++calls; }
    void handleItemRemoved(const QString&) override { ++calls; }
    void reverseConnectionEstablished() override { ++calls; }
    void connectionDidFail(AirPlaySenderConnection*, const QString&) override { ++calls; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    // Larger inputs only repeat the same steps, a byte at a time.
    if (size == 0 || size > 16384)
        return 0;
    const bool airPlay2 = data[0] & 1;
    const qsizetype readSize = 1 + (data[0] >> 1) * 61;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    auto owned = std::make_unique<ScriptedTransport>();
    ScriptedTransport* const transport = owned.get();
    AirPlaySenderReverseConnection channel("127.0.0.1", QString(), 7000, "0x0a0b0c0d0e0f", std::move(owned));
    CountingDelegate delegate;
    channel.setDelegate(&delegate);
    QByteArray stream = input;
    if (airPlay2) {
        channel.setIsAirPlay2(true);
        channel.setupImmediately(true);
        channel.setSetuped(true);
        const QByteArray secret(32, '\x07');
        channel.setAccessorySharedKey(secret);
        channel.setEventsCiphers();
        AirPlayChannelCipher receiver;
        receiver.setKeysForTesting(
            AirPlayCrypto::hkdfSha512(secret, "Events-Salt", "Events-Write-Encryption-Key", 32),
            AirPlayCrypto::hkdfSha512(secret, "Events-Salt", "Events-Read-Encryption-Key", 32));
        stream = receiver.encrypt(input);
    } else {
        channel.setupImmediately(true);
    }
    for (qsizetype offset = 0; offset < stream.size(); offset += readSize)
        transport->feed(stream.mid(offset, readSize));
    return 0;
}
