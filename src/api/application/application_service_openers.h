// The openers of the database services built into this package: the SQLite
// and the PostgreSQL application services of every route family, as the
// server start-up opens them (server_startup.h). The PostgreSQL opener makes
// its first connection under the start's watch (OpeningWatch: a stop signal
// ends it at once; one taking more than a second is announced as
// "connecting to PostgreSQL at {host}:{port} (gives up after {n} s; Ctrl-C
// stops the start)"), then ensures the schema on it.
//
// Thread-safety: the openers hold no state; each call opens a new service.
#ifndef MARNIVOLE_API_APPLICATION_APPLICATION_SERVICE_OPENERS_H_
#define MARNIVOLE_API_APPLICATION_APPLICATION_SERVICE_OPENERS_H_

#include "api/server/application_service.h"

namespace marnivole {

ApplicationServiceOpeners builtin_application_service_openers();

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_APPLICATION_SERVICE_OPENERS_H_
