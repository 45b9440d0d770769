// The native entry: configuration, commands, shell, event loop.
#pragma once

#include <QByteArray>

namespace brivana {

// Returns the process's exit status.
int run(int argc, char** argv);

// Removes every way of opening a debugging port from the environment.
// Builds made for testing keep QTWEBENGINE_REMOTE_DEBUGGING.
void sanitizeDebuggingEnvironment();

// Chromium flags with every remote-debugging flag taken out.
QByteArray withoutDebuggingFlags(const QByteArray& flags);

}  // namespace brivana
