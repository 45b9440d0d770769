// The native entry: configuration, commands, shell, event loop.
#pragma once

namespace brivana {

// Returns the process's exit status.
int run(int argc, char** argv);

// Removes every way of opening a debugging port from the environment.
// Builds made for testing keep QTWEBENGINE_REMOTE_DEBUGGING.
void sanitizeDebuggingEnvironment();

}  // namespace brivana
