// Registration of each endpoint family on the HTTP server.
#pragma once

#include <httplib.h>

#include "app.hpp"

namespace brivana {

void register_app_routes(httplib::Server& svr, App& app);     // api/app.php: join, resume
void register_rtc_routes(httplib::Server& svr, App& app);     // api/rtc.php: poll, signal, …
void register_tech_routes(httplib::Server& svr, App& app);    // api/tech.php: the technician's side
void register_ice_routes(httplib::Server& svr, App& app);     // api/ice.php
void register_upload_routes(httplib::Server& svr, App& app);  // api/upload.php
void register_console_routes(httplib::Server& svr, App& app);  // /console/
void register_control_routes(httplib::Server& svr, App& app);  // /_faults, /_test/… (loopback)

}  // namespace brivana
