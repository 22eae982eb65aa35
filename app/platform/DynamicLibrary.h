#pragma once

#include <QString>

namespace mv {

// A shared library opened at run time (lazy binding, local symbols) and closed with this object.
// Only an absolute path is opened: a bare name would be looked up along LD_LIBRARY_PATH, the
// run path and the system folders, and whoever controls those could put code into the program.
// Every failure writes one numbered line to standard error; the library keeps working without.
class DynamicLibrary
{
public:
    explicit DynamicLibrary(const QString& path);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool isLoaded() const { return m_handle != nullptr; }
    QString path() const { return m_path; }
    // The address of the exported symbol, or null (also when the library is not loaded).
    void* symbol(const char* name) const;

private:
    QString m_path;
    void* m_handle = nullptr;
};

} // namespace mv
