// Keeps every way of opening a debugging port away from the web engine.
//
// The web engine builds Chromium's command line from one of two places:
// QTWEBENGINE_CHROMIUM_FLAGS when it is set, otherwise the program's own
// arguments after "--webEngineArgs". Chromium then reads an argument as a switch
// when, after trimming ASCII white space, it starts with "--" or "-"; the name
// runs up to the first "=". The variable is split at spaces, and double quotes
// group and vanish ("--remote-\"debugging\"-port=1" is one switch).
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace brivana {

// The arguments that the web engine makes of QTWEBENGINE_CHROMIUM_FLAGS.
QStringList splitChromiumFlags(const QString& flags);

// The inverse of splitChromiumFlags for arguments without double quotes.
QString joinChromiumFlags(const QStringList& args);

// Whether Chromium reads `arg` as a switch that opens or widens a debugging
// port. Names are compared in any letter case.
bool isDebuggingSwitch(const QString& arg);

// Whether `arg` names a debugging switch anywhere, in whatever form.
bool mentionsDebugging(const QString& arg);

struct SwitchFilter {
    QStringList kept;
    QStringList removed;
    // Kept arguments that still name a debugging switch in a form that is not
    // read as one; the application refuses to start rather than guess.
    QStringList doubtful;
};

SwitchFilter filterDebuggingSwitches(const QStringList& args);

// Takes the debugging switches out of QTWEBENGINE_CHROMIUM_FLAGS and out of
// `args` (the program's arguments, the program name first, which stays).
// Builds made for testing keep QTWEBENGINE_REMOTE_DEBUGGING; others drop it.
// Returns the arguments that make the start refuse, empty when none.
QStringList removeDebuggingSwitches(std::vector<QByteArray>& args);

}  // namespace brivana
