// Registration of each endpoint family on the HTTP server. The api/*.php paths are fixed names
// of the wire protocol that the application and the console speak.
#pragma once

#include <httplib.h>

#include "app.h"

namespace brivana {

void registerAppRoutes(httplib::Server& svr, App& app);      // api/app.php: join, resume
void registerRtcRoutes(httplib::Server& svr, App& app);      // api/rtc.php: poll, signal, …
void registerTechRoutes(httplib::Server& svr, App& app);     // api/tech.php: technicians
void registerIceRoutes(httplib::Server& svr, App& app);      // api/ice.php
void registerUploadRoutes(httplib::Server& svr, App& app);   // api/upload.php
void registerConsoleRoutes(httplib::Server& svr, App& app);  // /console/
void registerControlRoutes(httplib::Server& svr, App& app);  // /_faults, /_test/… (loopback)

}  // namespace brivana
