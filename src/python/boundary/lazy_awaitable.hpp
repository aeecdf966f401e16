#pragma once
// A coroutine-like object for asyncio methods written in C++: nothing
// happens until it is first awaited (or sent None by a task), when `start`
// runs and returns a future; from then on every send, throw and close goes
// to that future's own iterator, as `yield from future` would. It has
// __await__, send, throw and close, so asyncio.create_task() takes it.

#include <functional>

#include "python/boundary/py.hpp"

namespace korvane::python {

// Runs with the interpreter lock held; returns a new reference to an
// awaitable or throws ErrorAlreadySet.
using AwaitableStart = std::function<py::Ref()>;

py::Ref make_lazy_awaitable(AwaitableStart start);

}  // namespace korvane::python
