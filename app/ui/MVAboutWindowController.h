#pragma once

#include <QDialog>

class QLabel;

// The About window: the application's icon and name, "version (build)", a copyright line and a
// link to the page of third-party libraries. It stays above the popover, takes the service
// background colour and can be moved by dragging anywhere on it.
class MVAboutWindowController : public QDialog
{
    Q_OBJECT
public:
    struct BundleInfo
    {
        QString name;         // the application's name
        QString shortVersion; // "1.2"
        QString build;        // "1234"
    };

    explicit MVAboutWindowController(const BundleInfo& info, QWidget* parent = nullptr);

    QLabel* lblProductName() const { return m_productName; }
    QLabel* lblVersion() const { return m_version; }
    QLabel* lblCopyright() const { return m_copyright; }
    QLabel* textViewThirdPartyLibs() const { return m_thirdParty; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColours();

    QLabel* m_icon = nullptr;
    QLabel* m_productName = nullptr;
    QLabel* m_version = nullptr;
    QLabel* m_thirdParty = nullptr;
    QLabel* m_copyright = nullptr;
};
