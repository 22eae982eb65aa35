#pragma once

#include "core/AlertPresenter.h"

#include <functional>

class QWidget;

namespace mv {

// Alerts as QMessageBox (with a "don't ask again" check box when asked) and the open panel as a
// QFileDialog in which files and folders alike can be chosen.
class WidgetAlertPresenter : public AlertPresenter
{
public:
    // `parent` answers the window the dialogs belong to (null: none).
    explicit WidgetAlertPresenter(std::function<QWidget*()> parent = {});

    AlertResponse runModal(const AlertRequest& request) override;
    QStringList runOpenPanel(const OpenPanelRequest& request) override;

private:
    QWidget* parentWidget() const;

    std::function<QWidget*()> m_parent;
};

} // namespace mv
