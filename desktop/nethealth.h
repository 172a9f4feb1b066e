#pragma once
// The one HTTP transport every service call shares: idle connections close after 60 s,
// HTTP/2 where the server offers it.
#include "base/http_client.h"

namespace q {

HttpClient& serviceHTTP();

}  // namespace q
