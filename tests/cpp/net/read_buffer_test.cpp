#include "net/read_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace korvane::net {
namespace {

// Random reads and takes against a plain string as the model: whatever the
// buffer does to make room (reclaiming the front, growing, shrinking after
// a large message) the bytes it holds stay the bytes that arrived.
TEST(ReadBuffer, KeepsTheBytesThatArrived) {
  std::mt19937 random(7);
  ReadBuffer buffer;
  std::string model;
  std::uint8_t next = 0;
  for (int step = 0; step < 1000; ++step) {
    if (random() % 2 == 0) {
      // Now and then room for a message of known length.
      const std::size_t want = random() % 4 == 0 ? model.size() + 1 + random() % 200000 : 0;
      const auto space = buffer.prepare(want);
      if (want) {
        ASSERT_GE(space.size(), std::min(want - model.size(), ReadBuffer::kReadChunk));
      } else {
        ASSERT_EQ(space.size(), ReadBuffer::kReadChunk);
      }
      const std::size_t n = random() % (space.size() + 1);
      for (std::size_t i = 0; i < n; ++i) {
        space[i] = next;
        model += static_cast<char>(next++);
      }
      buffer.commit(n);
    } else {
      // Mostly small takes, sometimes everything (which lets a grown
      // buffer shrink).
      const std::size_t n = random() % 4 == 0 ? model.size() : random() % (model.size() / 2 + 1);
      buffer.consume(n);
      model.erase(0, n);
    }
    const auto data = buffer.data();
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), model) << "step " << step;
  }
}

TEST(ReadBuffer, GivesBackRoomAfterALargeMessage) {
  ReadBuffer buffer;
  for (int i = 0; i < 64; ++i) buffer.commit(buffer.prepare().size());
  EXPECT_GE(buffer.capacity(), 64 * ReadBuffer::kReadChunk);
  buffer.consume(buffer.data().size() - 10);
  EXPECT_EQ(buffer.capacity(), ReadBuffer::kReadChunk);
  EXPECT_EQ(buffer.data().size(), 10u);
}

// A known length caps the growth: storage follows the bytes as they come
// and ends exactly at the message's end.
TEST(ReadBuffer, KnownLengthCapsTheGrowth) {
  ReadBuffer buffer;
  const std::size_t want = 5 * ReadBuffer::kReadChunk + 3;
  while (buffer.data().size() < want) {
    const auto space = buffer.prepare(want);
    ASSERT_LE(buffer.capacity(), std::max(want, 2 * buffer.data().size()));
    buffer.commit(std::min(space.size(), want - buffer.data().size()));
  }
  EXPECT_EQ(buffer.capacity(), want);
}

}  // namespace
}  // namespace korvane::net
