#pragma once

#include <QString>
#include <QUrl>

namespace mv {

// The pages of the maker's web site and support site that the user interface opens.
class HelpLinks
{
public:
    HelpLinks() = delete;

    // A page of the support site.
    static QUrl page(const QString& path)
    {
        return QUrl(QStringLiteral("https://support.tessaly.us") + path);
    }
    // A page of the maker's web site.
    static QUrl websitePage(const QString& path) { return QUrl(QStringLiteral("https://tessaly.us") + path); }

    // The product's page on the web site, and its help pages on the support site.
    static QUrl homePage() { return websitePage(QStringLiteral("/products/mir-vane/")); }
    static QUrl help() { return page(QStringLiteral("/mir-vane/")); }
    static QUrl feedback() { return page(QStringLiteral("/mir-vane/feedback.html")); }
    static QUrl streamingFaq() { return page(QStringLiteral("/mir-vane/streaming-faq.html")); }
    static QUrl thirdPartyLibraries() { return page(QStringLiteral("/mir-vane/third-party-libraries")); }
    static QUrl microphoneAccess()
    {
        return page(QStringLiteral(
            "/mir-vane/why-is-the-mac-asking-for-access-to-the-microphone-should-i-allow-that/"));
    }
    // The desktop's privacy settings for the microphone. Linux desktops have no such pane and
    // grant every native program the microphone, so this stays empty and is never opened.
    static QUrl microphonePrivacySettings() { return {}; }
};

} // namespace mv
