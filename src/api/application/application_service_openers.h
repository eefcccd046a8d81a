// The openers of the database services built into this package: the SQLite
// and the PostgreSQL application services of every route family, as the
// server start-up opens them (server_startup.h).
//
// Thread-safety: the openers hold no state; each call opens a new service.
#ifndef MARNIVOLE_API_APPLICATION_APPLICATION_SERVICE_OPENERS_H_
#define MARNIVOLE_API_APPLICATION_APPLICATION_SERVICE_OPENERS_H_

#include "api/server/application_service.h"

namespace marnivole {

ApplicationServiceOpeners builtin_application_service_openers();

}  // namespace marnivole

#endif  // MARNIVOLE_API_APPLICATION_APPLICATION_SERVICE_OPENERS_H_
