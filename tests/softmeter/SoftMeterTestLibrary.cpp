// A stand-in for the analytics library, for tests only: it exports the library's entry points
// and records every call it gets as one line, which the tests read through
// softMeterTestRecordedCalls(). Built without "sendException" when MV_WITHOUT_SEND_EXCEPTION is
// defined, to show that an incomplete library is not used.
#include <cstdio>
#include <string>

namespace {
std::string g_calls;

void record(const std::string& line)
{
    g_calls += line;
    g_calls += '\n';
}

std::string text(const char* value)
{
    return value ? std::string("\"") + value + "\"" : std::string("null");
}
} // namespace

extern "C" {

__attribute__((visibility("default"))) const char* softMeterTestRecordedCalls()
{
    return g_calls.c_str();
}
__attribute__((visibility("default"))) void softMeterTestReset()
{
    g_calls.clear();
}

__attribute__((visibility("default"))) const char* getVersion()
{
    return "test";
}
__attribute__((visibility("default"))) const char* getLogFilename()
{
    return "";
}
__attribute__((visibility("default"))) bool enableLogfile(const char*, const char*)
{
    return false;
}
__attribute__((visibility("default"))) bool setOptions(const char*)
{
    return false;
}
__attribute__((visibility("default"))) bool start(const char* appName, const char* appVersion,
                                                  const char* appEdition, const char* propertyID,
                                                  bool enabled)
{
    record("start " + text(appName) + " " + text(appVersion) + " " + text(appEdition) + " " +
           text(propertyID) + (enabled ? " enabled" : " disabled"));
    return true;
}
__attribute__((visibility("default"))) void stop()
{
    record("stop");
}
__attribute__((visibility("default"))) bool sendPageview(const char*, const char*)
{
    return false;
}
__attribute__((visibility("default"))) bool sendEvent(const char* action, const char* label, int value)
{
    record("event " + text(action) + " " + text(label) + " " + std::to_string(value));
    return true;
}
__attribute__((visibility("default"))) bool sendScreenview(const char*)
{
    return false;
}
#ifndef MV_WITHOUT_SEND_EXCEPTION
__attribute__((visibility("default"))) bool sendException(const char*, bool)
{
    return false;
}
#endif
}
