#pragma once

#include "renderers/OCError.h"
#include "renderers/OCMediaStatus.h"

class OCDefaultMediaReceiverController;

// What the media receiver controller reports; every method is optional. Called on the main thread.
class OCDefaultMediaReceiverControllerDelegate
{
public:
    virtual ~OCDefaultMediaReceiverControllerDelegate() = default;
    virtual void applicationDidLaunchSuccessfully() {}
    virtual void applicationFailedToLaunchWithError(const OCError& error) { (void)error; }
    virtual void mediaDidLoadSuccessfully() {}
    // The receiver refused the media, or did not answer the load in time.
    virtual void mediaDidFailToLoad(const OCError& error) { (void)error; }
    virtual void mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController* controller,
                                                        const OCReceiverStatus& status)
    {
        (void)controller;
        (void)status;
    }
    virtual void mediaReceiverControllerMediaStatusDidUpdate(OCDefaultMediaReceiverController* controller,
                                                             const OCMediaStatus& status)
    {
        (void)controller;
        (void)status;
    }
    // Another sender's media replaced ours in the application: nothing of ours plays there any
    // more, and what the receiver reports from now on is not about our media.
    virtual void mediaReceiverControllerMediaWasReplaced(OCDefaultMediaReceiverController* controller)
    {
        (void)controller;
    }
};
