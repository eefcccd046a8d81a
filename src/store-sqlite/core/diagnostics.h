// Diagnostic lines of the SQLite store on standard error.
//
// Diagnostics are on while the environment variable
// MARNIVOLE_SQLITE_DIAGNOSTICS is exactly "1"; it is read afresh for every
// line that could be written, so switching it takes effect at the next line.
// Lines (one write each, ending in a newline):
//   [sqlite-native-open] conn=0x… path=… version=… source_id=… journal_mode=… {sidecars}
//   [sqlite-native-{begin|commit|rollback}] path=… {sidecars}
//   [sqlite-native-close] conn=0x… path=… {sidecars}
// Paths are written with invalid UTF-8 replaced by U+FFFD; a connection is
// its handle's address in lowercase hexadecimal. A line that cannot be
// written is dropped.
//
// sqlite_sidecars(path) describes the database file and its "-wal" and
// "-shm" companions: "{name}=size:{bytes}" for a file whose metadata can be
// read (following links), "{name}=absent" otherwise, joined by one space;
// name is the last component of the path (empty when it has none).
//
// Thread-safety: reentrant; the environment is only read.
#ifndef MARNIVOLE_STORE_SQLITE_CORE_DIAGNOSTICS_H_
#define MARNIVOLE_STORE_SQLITE_CORE_DIAGNOSTICS_H_

#include <string>
#include <string_view>

struct sqlite3;

namespace marnivole {

bool sqlite_diagnostics_enabled();
std::string sqlite_sidecars(std::string_view path);
// The text of a path as the lines show it.
std::string sqlite_display_path(std::string_view path);

void sqlite_open_diagnostic(sqlite3* db, std::string_view path, std::string_view journal_mode);
// event is "begin", "commit" or "rollback".
void sqlite_lifecycle_diagnostic(std::string_view event, std::string_view path);
void sqlite_close_diagnostic(sqlite3* db, std::string_view path);

// Writes one line of another component (the text without its newline) the
// way the store writes its own; the caller tests sqlite_diagnostics_enabled.
void sqlite_diagnostic_line(std::string line);

}  // namespace marnivole

#endif  // MARNIVOLE_STORE_SQLITE_CORE_DIAGNOSTICS_H_
