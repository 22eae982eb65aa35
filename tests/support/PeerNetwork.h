#pragma once

#include <QProcessEnvironment>
#include <QString>

// Skips the test for `reason`, or fails it where peer tests must run (see peersMustRun).
#define MV_PEER_SKIP_OR_FAIL(reason)                                                                         \
    do {                                                                                                     \
        if (mv::test::peersMustRun())                                                                        \
            GTEST_FAIL() << "required peer unavailable: " << (reason);                                       \
        GTEST_SKIP() << (reason);                                                                            \
    } while (false)

namespace mv::test {

// Whether a missing peer fails the test instead of skipping it: with CI=true a peer test never
// passes by skipping.
bool peersMustRun();

// The network of the peer tests: a client and a peer network namespace joined by a veth link, with
// the multicast route on both ends, so that discovery works and nothing leaves the machine. The
// namespaces are removed when the object goes, whatever the test's outcome. The test program runs
// its inner cases in the client namespace (runInner); the peer runs in the other one.
class PeerNetwork
{
public:
    struct Layout
    {
        QString tag;             // part of the namespace names, tells the tests' namespaces apart
        QString clientInterface; // the veth end in the client namespace
        QString peerInterface;   // the veth end in the peer namespace
        QString clientAddress;   // on a /24 with the peer's
        QString peerAddress;
    };

    explicit PeerNetwork(const Layout& layout);
    virtual ~PeerNetwork();

    PeerNetwork(const PeerNetwork&) = delete;
    PeerNetwork& operator=(const PeerNetwork&) = delete;

    // Why the network cannot be made here (not root, ip missing); empty when it can.
    static QString missingPrerequisite();

    // Makes the namespaces and the link. Empty on success, else what failed.
    QString setUp();

    const Layout& layout() const { return m_layout; }
    const QString& clientNamespace() const { return m_client; }
    const QString& peerNamespace() const { return m_peer; }

    struct InnerRun
    {
        bool started = false;
        bool finished = false;
        int exitCode = -1;
        QString output;
    };
    // Runs this test executable in the client namespace with the given gtest filter and the
    // variables added to the environment, and waits up to timeoutMs for it.
    InnerRun runInner(const QString& filter, const QProcessEnvironment& extra, int timeoutMs) const;
    // The same in any namespace (one that another fixture made).
    static InnerRun runInNamespace(const QString& networkNamespace, const QString& filter,
                                   const QProcessEnvironment& extra, int timeoutMs);

private:
    Layout m_layout;
    QString m_client;
    QString m_peer;
};

} // namespace mv::test
