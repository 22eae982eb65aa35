#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

// Skips the test for `reason`, or fails it where peer tests must run (see mustRun).
#define MV_PEER_SKIP_OR_FAIL(reason)                                                                         \
    do {                                                                                                     \
        if (mv::test::GMediaRenderPeer::mustRun())                                                           \
            GTEST_FAIL() << "required peer unavailable: " << (reason);                                       \
        GTEST_SKIP() << (reason);                                                                            \
    } while (false)

namespace mv::test {

// A real renderer (gmediarender) for end-to-end tests: a client and a renderer network namespace
// joined by a veth link, so that multicast works and nothing leaves the machine, and the renderer
// started in its namespace. The renderer and the namespaces are removed when the object goes,
// whatever the test's outcome.
class GMediaRenderPeer
{
public:
    struct Layout
    {
        QString tag;               // part of the namespace names, tells the tests' namespaces apart
        QString clientInterface;   // the veth end in the client namespace
        QString rendererInterface; // the veth end in the renderer namespace
        QString clientAddress;     // on a /24 with the renderer's
        QString rendererAddress;
    };

    explicit GMediaRenderPeer(const Layout& layout);
    ~GMediaRenderPeer();

    GMediaRenderPeer(const GMediaRenderPeer&) = delete;
    GMediaRenderPeer& operator=(const GMediaRenderPeer&) = delete;

    // Why such a test cannot run here (not root, gmediarender or ip missing); empty when it can.
    static QString missingPrerequisite();
    // Whether a missing prerequisite fails the test instead of skipping it (CI=true: a peer test
    // never passes by skipping there).
    static bool mustRun();

    // Makes the namespaces and the link. Empty on success, else what failed.
    QString setUp();

    // Starts the renderer ("TestRenderer") in its namespace, logging to logFile (its standard
    // error goes to logFile + ".stderr").
    bool startRenderer(const QString& logFile);
    // The renderer's own abort (a failed assertion of its, a crash it reported) since it was last
    // started, as it wrote it; empty when there was none. Such an abort is the renderer's fault,
    // not the sender's (gmediarender has a race in its change events that can abort it under load).
    QString rendererAbort() const;
    // Stops it (SIGINT, so that it says goodbye), killing it if it does not end.
    void stopRenderer();
    // It runs in the same PID namespace ("ip netns exec" replaces itself with the program).
    qint64 rendererPid() const { return m_process.processId(); }
    // The namespace names, for peers other than gmediarender.
    const QString& clientNamespace() const { return m_client; }
    const QString& rendererNamespace() const { return m_renderer; }

    struct InnerRun
    {
        bool started = false;
        bool finished = false;
        int exitCode = -1;
        QString output;
    };
    // Runs this test executable in the client namespace with the given gtest filter and the
    // variables added to the environment, and waits up to timeoutMs for it.
    InnerRun runInner(const QString& filter, const QProcessEnvironment& extra, int timeoutMs);

private:
    Layout m_layout;
    QString m_client;
    QString m_renderer;
    QProcess m_process;
    QString m_stderrFile;
};

} // namespace mv::test
