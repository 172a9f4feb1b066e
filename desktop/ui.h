#pragma once
// The local HTTP API and embedded UI on 127.0.0.1.
#include <string>

#include "base/http_server.h"
#include "base/json.h"

namespace q {

class App;

// A JSON answer with HTML characters escaped and one line end.
void writeJSON(ResponseWriter& w, int status, const json& v);
// The UI's state document.
json apiStateDoc(App& app);

}  // namespace q
