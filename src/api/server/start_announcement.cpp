/*
 * Turns a server's start, notices and failures into single flushed lines: serving goes to standard
 * output, the rest to standard error. All of them stay silent unless the announcement is enabled.
 * Serving must be reported before a failure for the failure to read as a stop and not as a failed
 * start.
 */
#include "api/server/start_announcement.h"

#include <cstdio>

#include "api/config/environment_variable.h"

namespace marnivole {

namespace {

// One line, whatever the texts hold: control characters (a driver's
// message may hold line breaks) become spaces.
void write_line(std::FILE* stream, std::string line) {
  for (char& c : line) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, pass the
    // below-0x20 test and turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string listener_url(const ListeningSocket& listener) {
  // An IPv6 address needs brackets in a URL, or its colons would run into the port's.
  const std::string host = listener.is_ipv6() ? "[" + listener.address_text() + "]" : listener.address_text();
  return "http://" + host + ":" + std::to_string(listener.port());
}

StartAnnouncement StartAnnouncement::from_environment() {
  return StartAnnouncement(environment_variable("MARNIVOLE_SERVER_ANNOUNCE") == "1");
}

void StartAnnouncement::serving(std::string_view url, std::string_view served, std::string_view mode) {
  // Set ahead of the enabled check, as the record failed() uses to choose its wording.
  serving_ = true;
  if (!enabled_) return;
  std::string line = "marnivole server on ";
  line.append(url).append(" (").append(served).append("; ").append(mode).append("); Ctrl-C stops it");
  write_line(stdout, line);
}

void StartAnnouncement::notice(std::string_view text) const {
  if (!enabled_) return;
  std::string line = "marnivole server: ";
  line.append(text);
  write_line(stderr, line);
}

void StartAnnouncement::waiting(std::string_view text) const { notice(text); }

void StartAnnouncement::failed(std::string_view reason) const {
  if (!enabled_) return;
  std::string line = serving_ ? "marnivole server stopped: " : "marnivole server did not start: ";
  line.append(reason);
  write_line(stderr, line);
}

}  // namespace marnivole
