#include "store-postgres/core/dsn_secrets.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace marnivole {
namespace {

// A secret's place in the DSN text and its decoded value.
struct SecretSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string decoded;
};

bool is_uri(std::string_view dsn) { return dsn.starts_with("postgresql://") || dsn.starts_with("postgres://"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void uri_secrets(std::string_view dsn, std::vector<SecretSpan>& spans) {
  const std::size_t start = dsn.find("://") + 3;
  const std::size_t query = dsn.find('?', start);
  const std::string_view head = dsn.substr(start, query == std::string_view::npos ? std::string_view::npos : query - start);
  const std::size_t at = head.rfind('@');
  if (at != std::string_view::npos) {
    const std::size_t colon = head.substr(0, at).find(':');
    if (colon != std::string_view::npos && colon + 1 < at) {
      const std::size_t begin = start + colon + 1;
      const std::size_t end = start + at;
      spans.push_back({begin, end, percent_decoded(dsn.substr(begin, end - begin))});
    }
  }
  if (query == std::string_view::npos) return;
  std::size_t param = query + 1;
  while (param < dsn.size()) {
    std::size_t stop = dsn.find('&', param);
    if (stop == std::string_view::npos) stop = dsn.size();
    const std::string_view pair = dsn.substr(param, stop - param);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && percent_decoded(pair.substr(0, eq)) == "password" && eq + 1 < pair.size()) {
      const std::size_t begin = param + eq + 1;
      spans.push_back({begin, stop, percent_decoded(dsn.substr(begin, stop - begin))});
    }
    param = stop + 1;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void keyword_secrets(std::string_view dsn, std::vector<SecretSpan>& spans) {
  std::size_t i = 0;
  const std::size_t n = dsn.size();
  while (i < n) {
    while (i < n && is_blank(dsn[i])) ++i;
    const std::size_t key_begin = i;
    while (i < n && dsn[i] != '=' && !is_blank(dsn[i])) ++i;
    const std::string_view key = dsn.substr(key_begin, i - key_begin);
    while (i < n && is_blank(dsn[i])) ++i;
    if (i >= n || dsn[i] != '=') {
      if (key.empty()) ++i;
      continue;
    }
    ++i;
    while (i < n && is_blank(dsn[i])) ++i;
    const std::size_t value_begin = i;
    std::string decoded;
    if (i < n && dsn[i] == '\'') {
      ++i;
      while (i < n && dsn[i] != '\'') {
        if (dsn[i] == '\\' && i + 1 < n) ++i;
        decoded.push_back(dsn[i++]);
      }
      if (i < n) ++i;  // the closing quote
    } else {
      while (i < n && !is_blank(dsn[i])) {
        if (dsn[i] == '\\' && i + 1 < n) ++i;
        decoded.push_back(dsn[i++]);
      }
    }
    if (key == "password" && i > value_begin) spans.push_back({value_begin, i, std::move(decoded)});
  }
}

std::vector<SecretSpan> secret_spans(std::string_view dsn) {
  std::vector<SecretSpan> spans;
  if (is_uri(dsn)) {
    uri_secrets(dsn, spans);
  } else {
    keyword_secrets(dsn, spans);
  }
  return spans;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
}

void add_pieces(std::vector<std::string>& out, std::string_view secret) {
  std::size_t begin = 0;
  while (begin <= secret.size()) {
    std::size_t end = secret.find_first_of("@/:", begin);
    if (end == std::string_view::npos) end = secret.size();
    out.emplace_back(secret.substr(begin, end - begin));
    begin = end + 1;
  }
}

}  // namespace

std::string masked_dsn(std::string_view dsn) {
  const std::vector<SecretSpan> spans = secret_spans(dsn);
  std::string out;
  std::size_t copied = 0;
  for (const SecretSpan& span : spans) {  // spans come in text order
    out.append(dsn.substr(copied, span.begin - copied));
    out.append(kMaskedSecret);
    copied = span.end;
  }
  out.append(dsn.substr(copied));
  return out;
}

std::string mask_dsn_secrets(std::string_view message, std::string_view dsn) {
  const std::vector<SecretSpan> spans = secret_spans(dsn);
  std::string out(message);
  if (spans.empty()) return out;
  replace_all(out, dsn, masked_dsn(dsn));
  std::vector<std::string> secrets;
  for (const SecretSpan& span : spans) {
    const std::string_view raw = dsn.substr(span.begin, span.end - span.begin);
    secrets.emplace_back(raw);
    secrets.push_back(span.decoded);
    add_pieces(secrets, raw);
    add_pieces(secrets, span.decoded);
  }
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.size() >= 3 && secret != kMaskedSecret) replace_all(out, secret, kMaskedSecret);
  }
  return out;
}

}  // namespace marnivole
