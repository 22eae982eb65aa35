/*
 * Opens a shared library by absolute path with dlopen, looks up symbols with dlsym and closes it
 * with dlclose when the object is destroyed. A relative path is refused without calling dlopen, so
 * the handle stays null and symbol() answers null.
 */
#include "platform/DynamicLibrary.h"

#include <QDir>

#include <cstdio>

#include <dlfcn.h>

namespace mv {

namespace {

// dlerror answers the last error and clears it; null means none was recorded.
QByteArray errorText()
{
    const char* text = ::dlerror();
    return text ? QByteArray(text) : QByteArrayLiteral("unknown error");
}

} // namespace

DynamicLibrary::DynamicLibrary(const QString& path) : m_path(path)
{
    const QByteArray file = QFile::encodeName(path);
    if (!QDir::isAbsolutePath(path)) {
        std::fprintf(stderr, "#9312a Error during dlopen(%s): not an absolute path\n", file.constData());
    } else {
        m_handle = ::dlopen(file.constData(), RTLD_LAZY | RTLD_LOCAL);
        if (m_handle) {
            std::printf("Library loaded: %s\n", file.constData());
            std::fflush(stdout);
            return;
        }
        std::fprintf(stderr, "#9312a Error during dlopen(%s): %s\n", file.constData(),
                     errorText().constData());
    }
    // Reached from both failure branches, since success returns early.
    std::fprintf(stderr, "#7524: failed to load dynamic library: %s\n", file.constData());
}

DynamicLibrary::~DynamicLibrary()
{
    // A library that failed to open has a null handle and is not closed.
    if (m_handle && ::dlclose(m_handle) != 0)
        std::fprintf(stderr, "#9312c Error during dlclose(): %s\n", errorText().constData());
}

void* DynamicLibrary::symbol(const char* name) const
{
    if (!m_handle) {
        std::fprintf(stderr,
                     "#9771e: Cannot load function: [%s] because the dynamic library was not loaded\n", name);
        return nullptr;
    }
    ::dlerror();
    // The dlerror call just before clears any older error, so the text printed after a null result
    // belongs to this lookup.
    void* address = ::dlsym(m_handle, name);
    if (!address) {
        std::fprintf(stderr, "#9312b Error: %s\n", errorText().constData());
        std::fprintf(stderr, "#9771a: did not find a function [%s] in the dynamically loaded library\n",
                     name);
    }
    return address;
}

} // namespace mv
