// What a server started with MARNIVOLE_SERVER_ANNOUNCE=1 tells the person
// who started it (scripts/run.sh asks for it). Once it serves, one line on
// standard output names the address, what is served and who may call
// (auth_setting_notices.h, serving_mode):
//
//   marnivole server on http://127.0.0.1:8000 (SQLite data in /d/meta.sqlite; token mode: bearer tokens
//     verified with JWT_SECRET); Ctrl-C stops it
//
// and when it does not start, or serving ends in a failure, one line on
// standard error says why:
//
//   marnivole server did not start: cannot listen on 127.0.0.1:8000: Address already in use (os error 98)
//   marnivole server stopped: {the failure}
//
// Before either, one line on standard error for each variable of the
// server's prefixes that is no setting (api/config/known_variables.h), and
// for each setting it does not take as given (a number out of range, a
// backend it does not know), which names the setting, the value given and
// what is used instead, or that lets no request through:
//
//   marnivole server: JWT_SECERT is not a setting (JWT_SECRET is): ignored
//   marnivole server: MARNIVOLE_SERVER_MAX_CONNECTIONS="0" is 0: using 256 (the default)
//   marnivole server: JWT_ALG="hs256" is not "HS256" (the case counts): every bearer token is refused
//
// and, in the same form, one line when a step of the start waits on
// something for more than a moment:
//
//   marnivole server: connecting to PostgreSQL at db.example:5432 (gives up after 10 s; Ctrl-C stops the start)
//
// A line never holds more of a setting than the caller's texts do (the
// notice, `served`, the reason: the caller keeps secrets out of them). Any other value of the setting, or
// none, says nothing: the frame prints nothing unless asked, and the failure
// reaches the caller as an error value either way.
//
// Thread-safety: one announcement belongs to one start; `notice` and
// `waiting` run on the starting thread, `serving` on the serving thread before it serves,
// `failed` after the start or the serving has returned. Each line is
// written whole and flushed.
#ifndef MARNIVOLE_API_SERVER_START_ANNOUNCEMENT_H_
#define MARNIVOLE_API_SERVER_START_ANNOUNCEMENT_H_

#include <string>
#include <string_view>

#include "api/server/listener_bind.h"

namespace marnivole {

// "http://127.0.0.1:8000", "http://[::1]:8000": the bound address and port.
std::string listener_url(const ListeningSocket& listener);

class StartAnnouncement {
 public:
  static StartAnnouncement from_environment();
  explicit StartAnnouncement(bool enabled) : enabled_(enabled) {}

  // The server serves `url`; `served` names its data ("SQLite data in ..."),
  // `mode` who may call ("token mode: ...").
  void serving(std::string_view url, std::string_view served, std::string_view mode);
  // The start, or the serving once it had begun, failed with `reason`.
  void failed(std::string_view reason) const;
  // A setting is not used as given: `text` says which, and what is used.
  void notice(std::string_view text) const;
  // The start waits on something that takes long: `text` says what.
  void waiting(std::string_view text) const;

 private:
  bool enabled_;
  bool serving_ = false;
};

}  // namespace marnivole

#endif  // MARNIVOLE_API_SERVER_START_ANNOUNCEMENT_H_
