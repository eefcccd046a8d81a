// The one place the CPython headers are included. The module is built for the
// stable ABI: only the limited API of CPython 3.10 is visible (fast calls with
// keyword names need 3.10).
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
