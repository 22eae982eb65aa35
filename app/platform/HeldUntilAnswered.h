#pragma once

#include <QtGlobal>

#include <memory>

namespace mv {

// Keeps an object alive for a request on its way after its owner let it go (a stop that outlives
// the sender that decided it). The request's own callback holds only the token, never the object,
// so that no object holds itself. Held objects stay reachable until released, also when the
// program ends first: the store is never destroyed. Main thread only.
class HeldUntilAnswered
{
public:
    HeldUntilAnswered() = delete;

    // Holds `object`; the token releases it.
    static quint64 hold(std::shared_ptr<void> object);
    // Lets the object go at the next turn of the event loop (never inside the call of the request
    // that ends, which may run in the held object's own code). An unknown token does nothing.
    static void release(quint64 token);
    // How many objects are held (for tests).
    static int count();
};

} // namespace mv
