#include "lib/debug_switches.h"

#include <QtGlobal>

namespace brivana {

namespace {

// Switch names (and name prefixes) that open a DevTools endpoint, let other
// origins use it, or open DevTools on their own.
constexpr const char* kDebuggingNames[] = {"remote-debugging", "remote-allow-origins",
                                           "auto-open-devtools"};

bool hasDebuggingPrefix(const QString& lowerName) {
    for (const char* name : kDebuggingNames)
        if (lowerName.startsWith(QLatin1String(name))) return true;
    return false;
}

}  // namespace

QStringList splitChromiumFlags(const QString& flags) {
    QStringList args;
    QString arg;
    bool quoted = false;
    bool inArg = false;
    for (const QChar c : flags) {
        if (c == u'"') {
            quoted = !quoted;
            inArg = true;
        } else if (c == u' ' && !quoted) {
            if (inArg && !arg.isEmpty()) args.append(arg);
            arg.clear();
            inArg = false;
        } else {
            arg += c;
            inArg = true;
        }
    }
    if (!arg.isEmpty()) args.append(arg);
    return args;
}

QString joinChromiumFlags(const QStringList& args) {
    QStringList parts;
    for (const QString& arg : args) parts.append(arg.contains(u' ') ? u'"' + arg + u'"' : arg);
    return parts.join(u' ');
}

bool isDebuggingSwitch(const QString& arg) {
    // Chromium trims each argument and takes the longer prefix first.
    const QString trimmed = arg.trimmed();
    qsizetype prefix = 0;
    if (trimmed.startsWith(QLatin1String("--")))
        prefix = 2;
    else if (trimmed.startsWith(u'-'))
        prefix = 1;
    if (prefix == 0 || prefix == trimmed.size()) return false;
    const QString name = trimmed.mid(prefix).section(u'=', 0, 0).toLower();
    return hasDebuggingPrefix(name);
}

bool mentionsDebugging(const QString& arg) {
    const QString lower = arg.toLower();
    for (const char* name : kDebuggingNames)
        if (lower.contains(QLatin1String(name))) return true;
    return false;
}

SwitchFilter filterDebuggingSwitches(const QStringList& args) {
    SwitchFilter result;
    for (const QString& arg : args) {
        if (isDebuggingSwitch(arg)) {
            result.removed.append(arg);
            continue;
        }
        result.kept.append(arg);
        if (mentionsDebugging(arg)) result.doubtful.append(arg);
    }
    return result;
}

QStringList removeDebuggingSwitches(std::vector<QByteArray>& args) {
#ifndef BRIVANA_TESTING
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
#endif
    QStringList doubtful;
    if (qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS")) {
        const SwitchFilter flags = filterDebuggingSwitches(
            splitChromiumFlags(qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS")));
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", joinChromiumFlags(flags.kept).toLocal8Bit());
        doubtful += flags.doubtful;
    }
    // The program takes no arguments of its own, so the switches come out
    // wherever they stand, not only after "--webEngineArgs" (whose spelling the
    // engine has matched in any case in some versions).
    std::vector<QByteArray> kept;
    for (size_t i = 0; i < args.size(); ++i) {
        const QString arg = QString::fromLocal8Bit(args[i]);
        if (i > 0 && isDebuggingSwitch(arg)) continue;
        if (i > 0 && mentionsDebugging(arg)) doubtful.append(arg);
        kept.push_back(args[i]);
    }
    args = std::move(kept);
    return doubtful;
}

}  // namespace brivana
