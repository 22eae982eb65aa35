#pragma once

#include <QString>

// Why a Cast connection, launch or load failed. A default-made error means "no error".
struct OCError
{
    enum Code
    {
        None = 0,
        ConnectFailed, // TCP or TLS could not be set up, or the device closed the connection
        Timeout,       // a step got no answer in time (connect, launch, load)
        DeviceLost,    // the device fell silent for two heartbeat periods
        Protocol,      // a malformed or oversized frame
        LaunchFailed,  // the device refused to launch the application
        LoadFailed,    // the receiver refused the media
        Misbehaving,   // the device floods the connection with messages
    };

    Code code = None;
    QString description;

    bool isError() const { return code != None; }
    explicit operator bool() const { return isError(); }
    static OCError make(Code code, QString description) { return OCError{code, std::move(description)}; }
};
