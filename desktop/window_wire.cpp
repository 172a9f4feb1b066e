/*
 * Binds App's four ways of opening the window to openAppWindow; the variants differ in using the
 * environment's launch tokens or a caller's, and in the fragment.
 */
#include "app.h"
#include "window.h"

namespace q {

void App::openWindow() { openAppWindow(addr, store->dir(), launchTokens(), ""); }

void App::openWindowWith(const std::map<std::string, std::string>& tokens) {
  openAppWindow(addr, store->dir(), tokens, "");
}

void App::openWindowAt(const std::string& fragment) { openAppWindow(addr, store->dir(), launchTokens(), fragment); }

void App::openWindowHash(const std::map<std::string, std::string>& tokens, const std::string& fragment) {
  openAppWindow(addr, store->dir(), tokens, fragment);
}

}  // namespace q
