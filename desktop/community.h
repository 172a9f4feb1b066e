#pragma once
// The community view: tickets and names through the community site, and the microphone
// grant in the app window's browser profile.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace q {

struct communityAnswer {
  int status = 0;
  json body = json::object();  // an answer that is no JSON object reads as empty
  bool tooLarge = false;       // more than 64 KiB came: body is empty
};

// One JSON POST to the community site under the community base; only a failed call is an error.
Result<communityAnswer> communityCall(const std::string& path, const std::string& bearer, const json* body);

// Grants the microphone to the origins in the browser profile's Default/Preferences, written
// whole through a temporary neighbour; nothing is written when every origin holds it already.
Status allowMicInProfile(const std::string& profile, const std::vector<std::string>& origins, int64_t nowUnixMicros);

// The system's microphone privacy settings (platform layer).
Status openMicSettings();

}  // namespace q
