#pragma once

#include <QLocale>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <clocale>
#include <cstdio>

// Numbers written and read under a locale with a decimal comma, in the C library and in Qt; the
// locale is built from the system's locale sources into a folder of the test's own.
class CommaDecimalLocale
{
public:
    QString enter()
    {
        const int exit =
            QProcess::execute("localedef", {"-i", "de_DE", "-f", "UTF-8", m_folder.filePath("de_DE.UTF-8")});
        if (exit != 0)
            return "localedef could not build de_DE.UTF-8 (package locales)";
        qputenv("LOCPATH", m_folder.path().toLocal8Bit());
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
            return "setlocale refused de_DE.UTF-8";
        m_entered = true;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        return QString::fromLatin1(text) == "0,5" ? QString()
                                                  : "the locale writes " + QString::fromLatin1(text);
    }
    ~CommaDecimalLocale()
    {
        if (!m_entered)
            return;
        std::setlocale(LC_ALL, "C");
        QLocale::setDefault(QLocale::c());
        qunsetenv("LOCPATH");
    }

private:
    QTemporaryDir m_folder;
    bool m_entered = false;
};
