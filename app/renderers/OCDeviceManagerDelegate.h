/*
 * Declares the callbacks a device manager reports its session events to: connecting, losing the
 * device, joining or failing to join an application, the application's status and the volume. Each
 * method has an empty default body that only silences its unused parameters, so an implementer
 * overrides just the events it needs. Each call passes the reporting manager, so one delegate can
 * serve several managers.
 */
#pragma once

#include "renderers/OCError.h"

#include <QString>

// Only a forward declaration: every method takes the manager by pointer, so its full type is not
// needed here.
class OCDeviceManager;

// What a device manager reports; every method is optional. Called on the main thread.
class OCDeviceManagerDelegate
{
public:
    virtual ~OCDeviceManagerDelegate() = default;
    // Follows the manager's connect() once the device has accepted the connection; a failed or
    // timed-out attempt comes through the next method instead.
    virtual void deviceManagerDidConnect(OCDeviceManager* manager) { (void)manager; }
    virtual void deviceManagerDidFailToConnectWithError(OCDeviceManager* manager, const OCError& error)
    {
        (void)manager;
        (void)error;
    }
    // A default-made error: our own disconnect.
    virtual void deviceManagerDidDisconnectWithError(OCDeviceManager* manager, const OCError& error)
    {
        (void)manager;
        (void)error;
    }
    virtual void deviceManagerDidConnectToCastApplication(OCDeviceManager* manager,
                                                          const QString& applicationID,
                                                          const QString& sessionID, bool launchedApplication)
    {
        (void)manager;
        (void)applicationID;
        (void)sessionID;
        (void)launchedApplication;
    }
    virtual void deviceManagerDidFailToConnectToApplicationWithError(OCDeviceManager* manager,
                                                                     const OCError& error)
    {
        (void)manager;
        (void)error;
    }
    virtual void deviceManagerDidDisconnectFromApplicationWithError(OCDeviceManager* manager,
                                                                    const OCError& error)
    {
        (void)manager;
        (void)error;
    }
    virtual void deviceManagerDidFailToStopApplicationWithError(OCDeviceManager* manager,
                                                                const OCError& error)
    {
        (void)manager;
        (void)error;
    }
    virtual void deviceManagerDidReceiveStatusForApplication(OCDeviceManager* manager,
                                                             const QString& applicationID)
    {
        (void)manager;
        (void)applicationID;
    }
    virtual void deviceManagerVolumeDidChangeToLevel(OCDeviceManager* manager, double level, bool isMuted)
    {
        (void)manager;
        (void)level;
        (void)isMuted;
    }
};
