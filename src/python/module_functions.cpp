// The method table of the module, in the order in which the module adds the
// functions. A row's doc text starts with the text signature ("name(params)"
// then a line "--" and an empty line), which Python exposes as
// `__text_signature__`; only a text after that becomes `__doc__`.
#include "functions.h"

namespace marnivole::py {

namespace {

template <auto Function>
PyCFunction fast_call() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kFunctions[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::span<PyMethodDef> module_functions() {
  return std::span<PyMethodDef>(kFunctions, std::size(kFunctions) - 1);
}

}  // namespace marnivole::py
