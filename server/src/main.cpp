// brivana-server: the reference support server, and its add-tech command.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app.h"
#include "auth.h"
#include "config.h"
#include "http_common.h"
#include "http_server.h"
#include "routes.h"

namespace {

using namespace brivana;

int addTechCommand(const std::vector<std::string>& args) {
    std::string db, user, name;
    for (size_t i = 0; i < args.size(); ++i) {
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::runtime_error(args[i] + ": missing value");
            return args[++i];
        };
        if (args[i] == "--db")
            db = value();
        else if (args[i] == "--user")
            user = value();
        else if (args[i] == "--name")
            name = value();
        else
            throw std::runtime_error("add-tech: unknown option '" + args[i] + "'\n" + usageText());
    }
    if (user.empty() || name.empty())
        throw std::runtime_error("add-tech needs --user and --name\n" + usageText());
    if (db == ":memory:") throw std::runtime_error("add-tech needs a database file, not :memory:");
    Config c;
    c.dbPath = db.empty() ? defaultDbPath() : db;
    std::string password;
    if (!std::getline(std::cin, password))
        throw std::runtime_error("add-tech: no password on standard input");
    if (!password.empty() && password.back() == '\r') password.pop_back();
    App app(c);
    std::string result = addTech(app, user, name, password);
    std::printf("technician '%s' %s in %s\n", user.c_str(), result.c_str(), c.dbPath.c_str());
    return 0;
}

int serve(const std::vector<std::string>& args) {
    Config cfg = parseServerArgs(args);
    auto rules = Faults::parse(cfg.faults);

    // Termination signals are taken by one thread (below); every other thread keeps them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    App app(cfg);
    app.faults.set(rules);

    HttpLimits limits;
    limits.threads = cfg.threads;
    limits.maxConnsPerAddr = cfg.maxConnsPerAddr;
    // A trusted proxy carries every client, so its connections are not capped; behind it,
    // clients are told apart by X-Forwarded-For in the rate limits.
    limits.uncappedAddrs = cfg.trustedProxies;
    limits.requestTimeoutS = cfg.requestTimeoutS;
    limits.keepAliveS = cfg.keepAliveS;
    limits.maxBodyBytes = std::max(cfg.jsonLimit, cfg.uploadLimit) + 1024 * 1024;
    // A dropped request must look like a lost one: a browser resends a request that died on a
    // reused connection, so every connection carries one request when faults may be injected.
    limits.oneRequestPerConnection = !cfg.faults.empty() || cfg.faultControl;

    HttpServer svr(limits);
    svr.set_payload_max_length(limits.maxBodyBytes);
    installCommon(svr, app);
    registerAppRoutes(svr, app);
    registerRtcRoutes(svr, app);
    registerTechRoutes(svr, app);
    registerIceRoutes(svr, app);
    registerUploadRoutes(svr, app);
    registerConsoleRoutes(svr, app);
    registerControlRoutes(svr, app);

    const int port = svr.bindAndListen(cfg.host, cfg.port);
    if (port < 0) {
        std::fprintf(stderr, "brivana-server: cannot listen on %s port %d\n", cfg.host.c_str(),
                     cfg.port);
        return 1;
    }
    const std::string host =
        cfg.host.find(':') != std::string::npos ? "[" + cfg.host + "]" : cfg.host;
    std::printf("brivana-server listening on http://%s:%d\n", host.c_str(), port);
    std::fflush(stdout);

    std::thread stopper([&svr, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        svr.stop();
    });
    stopper.detach();
    svr.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "add-tech") {
            return addTechCommand(std::vector<std::string>(args.begin() + 1, args.end()));
        }
        return serve(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "brivana-server: %s\n", e.what());
        return 2;
    }
}
