/*
 * Renders protocol errors as text and folds them into IO errors, so callers handling only IoError
 * still get readable InvalidData messages for type failures.
 */
#include "protocol/errors.hpp"

namespace korvane::protocol {

std::string ProtocolError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "IO error: " + io_.message;
    case Kind::InvalidType:
      return "Invalid type: " + std::to_string(code_);
    case Kind::InvalidFieldType:
      return "Invalid field type";
  }
  // Only reached when kind_ holds none of the three enumerators; the text is then empty.
  return {};
}

IoError into_io_error(ProtocolError error) {
  if (error.kind() == ProtocolError::Kind::Io) return error.io_error();
  return IoError::invalid_data(error.display());
}

}  // namespace korvane::protocol
