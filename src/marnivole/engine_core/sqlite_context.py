"""Execution contexts of the native SQLite store (``store_sqlite_json``).

The native bridge calls ``native_sqlite_enter`` before each request and
``native_sqlite_exit`` after it. The context id it receives keys the bridge's
cache of open stores and the ownership of external transactions: requests of
one context share a cached store and may join the transaction it began;
requests of another context may not.

A context is the calling asyncio task when one is running, otherwise the
calling thread. Ids are never reused within a process: a new thread or task
gets a new id even where the interpreter reuses the thread's identifier or
the task's memory. Enter and exit calls of different threads may interleave.
"""

from __future__ import annotations

import asyncio
import itertools
import threading
import weakref

__all__ = ["current_context_id", "native_sqlite_enter", "native_sqlite_exit"]

_ids = itertools.count(1)
_thread = threading.local()
_tasks: "weakref.WeakKeyDictionary[asyncio.Task, str]" = weakref.WeakKeyDictionary()
_tasks_lock = threading.Lock()


def _running_task():
    # Without a running loop in this thread there is no task; asking first
    # spares the exception current_task() would raise on every request.
    if asyncio._get_running_loop() is None:
        return None
    return asyncio.current_task()


def current_context_id() -> str:
    """The id of the calling task, or of the calling thread outside a task."""
    task = _running_task()
    if task is not None:
        with _tasks_lock:
            context_id = _tasks.get(task)
            if context_id is None:
                context_id = _tasks[task] = f"task-{next(_ids)}"
        return context_id
    context_id = getattr(_thread, "context_id", None)
    if context_id is None:
        context_id = _thread.context_id = f"thread-{next(_ids)}"
    return context_id


class CallToken:
    """One request between its enter and its exit."""

    __slots__ = ("context_id", "path", "kind", "reuse_session")

    def __init__(self, context_id: str, path: str, kind: str, reuse_session: bool) -> None:
        self.context_id = context_id
        self.path = path
        self.kind = kind
        self.reuse_session = reuse_session


def native_sqlite_enter(path: str, kind: str, reuse_session: bool) -> tuple[str, CallToken]:
    """Names the execution context of one request: (context id, token)."""
    context_id = current_context_id()
    return context_id, CallToken(context_id, path, kind, reuse_session)


def native_sqlite_exit(path: str, context_id: str, kind: str, reuse_session: bool, succeeded: bool) -> None:
    """Hears the outcome of one request. Nothing is kept."""
    return None
