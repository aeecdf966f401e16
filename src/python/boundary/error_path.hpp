#pragma once
// Where in a value an encoding or decoding error happened ("inners[1].a").
// Each level of a walk adds its own step while the error passes through
// it, so a walk that succeeds pays nothing. Touches no Python object: the
// native reader fills one without the interpreter lock.

#include <string>
#include <string_view>
#include <vector>

namespace korvane::python {

class ErrorPath {
 public:
  // Steps are added innermost first.
  void field(std::string_view name) { steps_.emplace_back(name); }
  void index(long long i) { steps_.push_back("[" + std::to_string(i) + "]"); }
  // A map entry, by the key's display text.
  void key(std::string_view text) { steps_.push_back("[" + std::string(text) + "]"); }
  // Another path's steps, which lie inside this one's innermost step.
  void prepend_inner(const ErrorPath& inner) {
    steps_.insert(steps_.begin(), inner.steps_.begin(), inner.steps_.end());
  }

  bool empty() const noexcept { return steps_.empty(); }
  // Outermost first; fields are joined by dots, entries follow directly.
  std::string text() const {
    std::string out;
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (!out.empty() && (*it)[0] != '[') out += '.';
      out += *it;
    }
    return out;
  }

 private:
  std::vector<std::string> steps_;
};

// Adds "field path: " + the path as a note to the pending Python exception
// (Python 3.11 and later; before that, and for an empty path, nothing).
void note_error_path(const ErrorPath& path) noexcept;

}  // namespace korvane::python
