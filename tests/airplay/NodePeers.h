#pragma once

// The independent implementations of tests/peers (node modules), installed into the build tree by
// scripts/setup-peers, and the node scripts of tests/peers that drive them.

#include "support/TestUtils.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>

namespace mv::test {

// MIRVANE_PEERS_DIR, else the build tree's "peers" folder.
inline QString peersDir()
{
    const QString configured = qEnvironmentVariable("MIRVANE_PEERS_DIR");
    return configured.isEmpty() ? QStringLiteral(MV_BINARY_DIR "/peers") : configured;
}

// Why the node module cannot be used here; empty when it can.
inline QString missingNodePeer(const QString& module)
{
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
        return QStringLiteral("node is not installed");
    if (!QFileInfo(peersDir() + QStringLiteral("/node_modules/") + module + QStringLiteral("/package.json"))
             .exists())
        return module + QStringLiteral(" is not installed in ") + peersDir() +
               QStringLiteral(" (scripts/setup-peers installs it)");
    return {};
}

// A node script of tests/peers with its arguments, finding the installed modules.
inline void startNodeScript(QProcess& process, const QString& script, const QStringList& arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NODE_PATH"), peersDir() + QStringLiteral("/node_modules"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("node"),
                  QStringList{sourceDir() + QStringLiteral("/tests/peers/") + script} + arguments);
}

} // namespace mv::test
