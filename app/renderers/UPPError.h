#pragma once

#include <QString>

// The outcome of a UPnP request (description fetch, SOAP action, GENA request) that failed.
// A default-made error means "no error".
struct UPPError
{
    enum Kind
    {
        None = 0,
        Transport,          // connection refused, reset, host unreachable, bad URL or scheme
        Timeout,            // no complete answer in time
        NetworkUnreachable, // no route to the network or no usable local address (code -1009)
        TooLarge,           // the answer passed the size limit
        HttpStatus,         // an answer with a status outside 200-299 and no UPnP fault
        UPnP,               // a SOAP fault carrying a UPnP error code
        Parse,              // the answer could not be read
    };

    // The code callers compare with for "the network is not reachable".
    static constexpr int kNetworkUnreachableCode = -1009;
    // Parser codes: no data to parse; no device element found.
    static constexpr int kNoDataCode = 2;
    static constexpr int kNoDeviceCode = 3;

    Kind kind = None;
    // kNetworkUnreachableCode for NetworkUnreachable, the HTTP status for HttpStatus, the UPnP
    // error code for UPnP faults, the parser codes above, else -1.
    int code = -1;
    int httpStatus = 0;
    QString description;

    bool isError() const { return kind != None; }
    explicit operator bool() const { return isError(); }
    bool isNetworkUnreachable() const { return kind == NetworkUnreachable; }

    static UPPError make(Kind kind, int code, QString description, int httpStatus = 0)
    {
        UPPError error;
        error.kind = kind;
        error.code = code;
        error.description = std::move(description);
        error.httpStatus = httpStatus;
        return error;
    }
};
