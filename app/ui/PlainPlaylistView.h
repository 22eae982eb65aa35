#pragma once

#include "core/MainViewInterface.h"
#include "platform/ObserverToken.h"

#include <QWidget>

#include <vector>

class AppDelegate;
class QLabel;
class QListWidget;

namespace mv {

// The popover's content for now: the playlist as a plain list (title and duration), which takes
// dropped files and folders, with buttons to add files, remove the selected rows, clear the list
// and quit. The panel calls of the main view show their text in a status line.
class PlainPlaylistView : public QWidget, public MainViewInterface
{
    Q_OBJECT
public:
    explicit PlainPlaylistView(AppDelegate* controller, QWidget* parent = nullptr);

    QListWidget* list() const { return m_list; }
    QString statusText() const;

    void prepareToStream() override;
    void showControls() override {}
    void updateUIAfterPlaybackFinish() override;
    void showScreenMirroringTip() override {}
    void setPhaseTitle(const QString& title, double, ButtonAction, ButtonAction) override;
    void setActionTitle(const QString& title, double, ButtonAction, ButtonAction) override;
    void updateProgress(double) override {}
    void willStartCaching() override {}
    void updateCachingProgress(double) override {}
    void didFinishCaching() override {}
    void updateStatusMessage(const QString& message, bool) override;
    void setupUIForStreamingMediaWithStartTime(double) override {}
    void setupUIForMirroring() override {}

    // Reads the controller's playlist again.
    void reload();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void removeSelectedRows();

    AppDelegate* m_controller = nullptr;
    QListWidget* m_list = nullptr;
    QLabel* m_status = nullptr;
    std::vector<ObserverToken> m_observers;
};

} // namespace mv
