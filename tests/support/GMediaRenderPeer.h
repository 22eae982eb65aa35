#pragma once

#include "support/PeerNetwork.h"

#include <QProcess>
#include <QString>

namespace mv::test {

// A real renderer (gmediarender) for end-to-end tests, started in the peer namespace of its own
// PeerNetwork. The renderer and the namespaces are removed when the object goes, whatever the
// test's outcome.
class GMediaRenderPeer : public PeerNetwork
{
public:
    explicit GMediaRenderPeer(const Layout& layout) : PeerNetwork(layout) {}
    ~GMediaRenderPeer() override;

    // Why such a test cannot run here (not root, gmediarender or ip missing); empty when it can.
    static QString missingPrerequisite();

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

    // Runs the inner test `filter` in the client namespace on a fresh renderer that logs to
    // logStem-<attempt>.log; pidVariable, when given, carries the renderer's process id to it.
    // gmediarender can abort on a failed assertion of its own under load: a run that failed with
    // such an abort is tried again on a fresh renderer, three times at the most. Whatever else fails
    // counts.
    InnerRun runInnerOnFreshRenderer(const QString& filter, const QString& logStem,
                                     QProcessEnvironment environment, const char* pidVariable, int timeoutMs);
    // Checks that the run passed its one inner test, or skipped it where peer tests need not run
    // (a missing GStreamer plugin), and prints its output.
    static void expectInnerPassed(const InnerRun& run);

private:
    QProcess m_process;
    QString m_stderrFile;
};

} // namespace mv::test
