/*
 * Reads both signals' current actions on construction and, on destruction, reinstalls only those
 * whose read succeeded, so a failed read never installs a zeroed action.
 */
#include "api/server/signal_actions_guard.h"

namespace marnivole {

SignalActionsGuard::SignalActionsGuard() {
  saved_int_ = sigaction(SIGINT, nullptr, &int_action_) == 0;
  saved_term_ = sigaction(SIGTERM, nullptr, &term_action_) == 0;
}

SignalActionsGuard::~SignalActionsGuard() {
  if (saved_int_) sigaction(SIGINT, &int_action_, nullptr);
  if (saved_term_) sigaction(SIGTERM, &term_action_, nullptr);
}

}  // namespace marnivole
