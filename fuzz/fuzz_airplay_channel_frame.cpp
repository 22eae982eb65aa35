// The encrypted channel's frames under a fixed key. The first byte picks the form: frames as they
// come (lengths, tags), or the rest of the input sealed with the key (so that it opens) and cut
// into reads whose size the first byte also gives; the plaintext goes to the message parser as
// on a connection.
#include "airplay/AirPlayChannelCipher.h"
#include "airplay/AirPlayMessage.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray key(32, '\x5a');
    const QByteArray input(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    AirPlayChannelCipher receiver;
    receiver.setKeysForTesting(key, key);
    QByteArray stream = input;
    if (data[0] & 1) {
        AirPlayChannelCipher sender;
        sender.setKeysForTesting(key, key);
        stream = sender.encrypt(input);
    }
    const qsizetype readSize = 1 + (data[0] >> 1) * 41;
    QByteArray buffer;
    QByteArray plaintext;
    for (qsizetype offset = 0; offset < stream.size(); offset += readSize) {
        buffer += stream.mid(offset, readSize);
        AirPlayChannelCipher::Result result;
        while ((result = receiver.decryptFrame(buffer, &plaintext)) == AirPlayChannelCipher::Result::Frame) {
            AirPlayMessage message;
            while (AirPlayMessageParser::take(plaintext, true, &message) ==
                   AirPlayMessageParser::Result::Message) {
            }
        }
        if (result == AirPlayChannelCipher::Result::Failed)
            break;
    }
    return 0;
}
