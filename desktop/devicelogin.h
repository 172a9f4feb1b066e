#pragma once
// Device-link sign-in: the member confirms this computer in a browser.
#include "base/http_server.h"

namespace q {

class App;

void apiDeviceStart(App& app, ServerRequest& req, ResponseWriter& w);
void apiDeviceState(App& app, ServerRequest& req, ResponseWriter& w);
void apiDeviceCancel(App& app, ServerRequest& req, ResponseWriter& w);

}  // namespace q
