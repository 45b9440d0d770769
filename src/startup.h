// The native entry: configuration, commands, shell, event loop.
#pragma once

#include <QByteArray>

namespace brivana {

// Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace brivana
