#pragma once
// A quick guess at how many bytes a call's arguments take in Binary, made
// without encoding them, to decide whether the asyncio client encodes a
// request on the loop's thread or hands it to the connection's thread.
//
// Fixed-width elements count exactly; strings count their length; any
// other container counts a few sampled elements times its length. Nothing
// deeper than a few levels and no more than a few thousand values are looked
// at, and the walk stops once the guess passes `enough`. Values are looked
// up as the encoder does, and none is converted.

#include <cstddef>

#include "python/boundary/py.hpp"
#include "python/schema/schema.hpp"

namespace korvane::python {

std::size_t guess_request_size(const MethodDef& method, PyObject* kwargs, const StructMap& struct_map,
                               std::size_t enough);

}  // namespace korvane::python
