#include "platform/HeldUntilAnswered.h"

#include "platform/MainQueue.h"

#include <map>

namespace mv {

namespace {

std::map<quint64, std::shared_ptr<void>>& heldObjects()
{
    // Never destroyed: an object still held as the program ends needs no teardown.
    static auto* held = new std::map<quint64, std::shared_ptr<void>>;
    return *held;
}

quint64 lastToken = 0;

} // namespace

quint64 HeldUntilAnswered::hold(std::shared_ptr<void> object)
{
    const quint64 token = ++lastToken;
    heldObjects().emplace(token, std::move(object));
    return token;
}

void HeldUntilAnswered::release(quint64 token)
{
    MainQueue::post([token] {
        // Out of the store first: what the object's destructor does finds it gone.
        std::shared_ptr<void> released;
        if (const auto found = heldObjects().find(token); found != heldObjects().end()) {
            released = std::move(found->second);
            heldObjects().erase(found);
        }
    });
}

int HeldUntilAnswered::count()
{
    return int(heldObjects().size());
}

} // namespace mv
