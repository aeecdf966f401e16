// Display texts of protocol errors and their conversion to I/O errors: the
// wrapped I/O error comes back unchanged, the others become InvalidData.

#include "protocol/errors.hpp"

#include <gtest/gtest.h>

namespace korvane::protocol {
namespace {

TEST(ProtocolError, DisplaysAndConvertsToIoError) {
  struct Case {
    ProtocolError error;
    const char* display;
    IoErrorKind io_kind;
    const char* io_message;
  };
  const Case cases[] = {
      {ProtocolError::invalid_type(200), "Invalid type: 200", IoErrorKind::InvalidData, "Invalid type: 200"},
      {ProtocolError::invalid_field_type(), "Invalid field type", IoErrorKind::InvalidData,
       "Invalid field type"},
      {ProtocolError::eof(), "IO error: failed to fill whole buffer", IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {ProtocolError::invalid_data("Bad protocol id"), "IO error: Bad protocol id", IoErrorKind::InvalidData,
       "Bad protocol id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    const IoError io = into_io_error(c.error);
    EXPECT_EQ(io.kind, c.io_kind) << c.display;
    EXPECT_EQ(io.message, c.io_message);
  }
}

}  // namespace
}  // namespace korvane::protocol
