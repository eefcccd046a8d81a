// Owned and borrowed references to Python objects.
//
// `PyRef` owns one strong reference and releases it when destroyed; it is
// move-only. Every object a module function creates goes through one, so an
// early return on an error path never leaks. All members must be used with
// the interpreter lock held.
#pragma once

#include "python_api.h"

#include <utility>

namespace marnivole::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new (strong) reference; `object` may be null.
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a strong reference to a borrowed object; `object` may be null.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Releases the interpreter lock for the lifetime of the guard. No Python
// object may be touched while it is alive.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

}  // namespace marnivole::py
