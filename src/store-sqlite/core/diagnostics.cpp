/*
 * Writes one-line reports about opening, closing and other events of a database to standard error.
 * The event functions return at once unless the environment variable enables them; otherwise they
 * build a line from the displayable path and the sizes of the database, -wal and -shm files, then
 * pass it to write_line. Paths may hold arbitrary bytes, so they are made valid UTF-8 first.
 */
#include "store-sqlite/core/diagnostics.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json/json_writer.h"

namespace marnivole {
namespace {

// Length of the valid UTF-8 sequence at p (1 to 4), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut off at the end is not read past.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  // The shift leaves the lead byte's payload bits: for C3 A9, n is 2, the mask 1F gives 3, and the
  // loop makes it E9.
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below 80), values past the Unicode range, and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void push_pointer(std::string& out, const void* pointer) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto value = reinterpret_cast<std::uintptr_t>(pointer);
  char digits[2 * sizeof(value)];
  std::size_t n = 0;
  // Digits come out lowest first and are appended in reverse; testing at the end lets a null
  // pointer print as 0x0.
  do {
    digits[n++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += "0x";
  while (n > 0) out.push_back(digits[--n]);
}

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

void push_sidecar(std::string& out, const std::string& file) {
  out += sqlite_display_path(last_component(file));
  struct stat info;
  // c_str() would cut the name at a NUL and stat another file, so such a path counts as absent, as
  // does one stat fails on.
  if (file.find('\0') == std::string::npos && ::stat(file.c_str(), &info) == 0) {
    out += "=size:";
    push_i64(out, static_cast<std::int64_t>(info.st_size));
  } else {
    out += "=absent";
  }
}

void write_line(std::string line) {
  line.push_back('\n');
  // One write per line, so lines of concurrent stores do not interleave.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed write drops the rest of the line without telling the caller.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void sqlite_diagnostic_line(std::string line) { write_line(std::move(line)); }

bool sqlite_diagnostics_enabled() {
  const char* value = std::getenv("MARNIVOLE_SQLITE_DIAGNOSTICS");
  // The value must be exactly "1"; unset, empty or "true" leaves reporting off.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string sqlite_display_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  const auto* end = p + path.size();
  while (p < end) {
    // The bytes E2 82 followed by "A" become one replacement character and then "A": the bad lead
    // is replaced and its continuation byte skipped.
    const std::size_t n = utf8_sequence(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
      // A broken sequence counts as one replacement up to its last
      // continuation byte.
      while (p < end && (*p & 0xC0) == 0x80) ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return out;
}

std::string sqlite_sidecars(std::string_view path) {
  std::string out;
  // A copy, because the suffixes are appended to it and stat needs a terminated string.
  const std::string file(path);
  push_sidecar(out, file);
  out.push_back(' ');
  push_sidecar(out, file + "-wal");
  out.push_back(' ');
  push_sidecar(out, file + "-shm");
  return out;
}

void sqlite_open_diagnostic(sqlite3* db, std::string_view path, std::string_view journal_mode) {
  if (!sqlite_diagnostics_enabled()) return;
  std::string line = "[sqlite-native-open] conn=";
  push_pointer(line, db);
  line += " path=";
  line += sqlite_display_path(path);
  line += " version=";
  line += sqlite3_libversion();
  line += " source_id=";
  line += sqlite3_sourceid();
  line += " journal_mode=";
  line += journal_mode;
  line.push_back(' ');
  line += sqlite_sidecars(path);
  write_line(std::move(line));
}

void sqlite_lifecycle_diagnostic(std::string_view event, std::string_view path) {
  if (!sqlite_diagnostics_enabled()) return;
  std::string line = "[sqlite-native-";
  line += event;
  line += "] path=";
  line += sqlite_display_path(path);
  line.push_back(' ');
  line += sqlite_sidecars(path);
  write_line(std::move(line));
}

void sqlite_close_diagnostic(sqlite3* db, std::string_view path) {
  if (!sqlite_diagnostics_enabled()) return;
  std::string line = "[sqlite-native-close] conn=";
  // The handle is printed as an address, the same way as in the open line, so the two can be
  // matched.
  push_pointer(line, db);
  line += " path=";
  line += sqlite_display_path(path);
  line.push_back(' ');
  line += sqlite_sidecars(path);
  write_line(std::move(line));
}

}  // namespace marnivole
