// Test-only entry point: answers one request with the visualization page
// effect, for the browser tests (which need no store and no server).
//
//   marnivole_viz_page METHOD PATH
//
// Prints the status and the content type on one line each, then the body
// unchanged; prints "none" and exits 3 when the route does not claim the
// request.
#include <cstdio>
#include <string>

#include "api/viz/visualization_shell.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: marnivole_viz_page METHOD PATH\n", stderr);
    return 2;
  }
  marnivole::ApiEffectRequest request;
  request.method = argv[1];
  request.path = argv[2];
  const auto effect = marnivole::visualization_shell_effect(request);
  if (!effect) {
    std::fputs("none\n", stdout);
    return 3;
  }
  std::printf("%u\n%s\n", static_cast<unsigned>(effect->status), effect->content_type.c_str());
  std::fwrite(effect->body.data(), 1, effect->body.size(), stdout);
  return 0;
}
