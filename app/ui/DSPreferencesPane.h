#pragma once

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>

// One pane of a preferences window: its content (whose size is the size the pane wants), the
// widget that gets the focus when the pane is shown (may be null), its identifier (also its
// toolbar action's object name), its label (toolbar text, tool tip and window title) and its icon.
class DSPreferencesPane
{
public:
    DSPreferencesPane() = default;
    DSPreferencesPane(QWidget* contentView, QWidget* firstResponder, const QString& identifier,
                      const QString& label, const QIcon& icon)
        : m_contentView(contentView), m_firstResponder(firstResponder), m_identifier(identifier),
          m_label(label), m_icon(icon)
    {}

    QWidget* contentView() const { return m_contentView; }
    QWidget* firstResponder() const { return m_firstResponder; }
    QString identifier() const { return m_identifier; }
    QString label() const { return m_label; }
    QIcon icon() const { return m_icon; }

private:
    QPointer<QWidget> m_contentView;
    QPointer<QWidget> m_firstResponder;
    QString m_identifier;
    QString m_label;
    QIcon m_icon;
};
