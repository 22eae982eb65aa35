#include "platform/Reachability.h"

#include <gtest/gtest.h>

namespace {

// Only a state that says the internet is out of reach answers no; an unknown one answers yes, so
// that a desktop without network information still looks for receivers.
TEST(Reachability, EachNetworkStateMapsToAnAnswer)
{
    using State = QNetworkInformation::Reachability;
    const struct
    {
        State state;
        bool reachable;
    } cases[] = {
        {State::Unknown, true}, {State::Disconnected, false}, {State::Local, false},
        {State::Site, false},   {State::Online, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.state));
        EXPECT_EQ(mv::Reachability::isInternetReachable(c.state), c.reachable);
    }
}

} // namespace
