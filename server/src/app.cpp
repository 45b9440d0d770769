#include "app.h"

namespace brivana {

App::App(Config c)
    : cfg(std::move(c)),
      db(cfg.dbPath),
      faults(cfg.faultSeed),
      joinByAddr(cfg.joinFailPerAddr, cfg.joinWindowS),
      joinByCode(cfg.joinFailPerCode, cfg.joinWindowS),
      loginByAddr(cfg.loginFailPerAddr, cfg.loginWindowS) {}

}  // namespace brivana
