// Test support for the store component: small text helpers. Header-only;
// for tests.
#ifndef MARNIVOLE_STORE_STORE_TESTING_H_
#define MARNIVOLE_STORE_STORE_TESTING_H_

#include <string_view>
#include <vector>

namespace marnivole::testing {

// The words of a list separated by single blanks.
inline std::vector<std::string_view> words(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const std::size_t space = list.find(' ');
    out.push_back(list.substr(0, space));
    list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
  }
  return out;
}

}  // namespace marnivole::testing

#endif  // MARNIVOLE_STORE_STORE_TESTING_H_
