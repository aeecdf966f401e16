#pragma once
// The plain handlers running at this moment, by method name: a stop that
// gives up waiting for its workers names the calls it leaves behind.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::server {

class RunningHandlers {
 public:
  // Counts the call of `name` as running while it lives.
  class Call {
   public:
    Call(RunningHandlers& set, std::string_view name) : set_(set), name_(name) {
      std::lock_guard lock(set_.mutex_);
      set_.names_.push_back(name_);
    }
    ~Call() {
      std::lock_guard lock(set_.mutex_);
      auto it = std::find(set_.names_.begin(), set_.names_.end(), name_);
      if (it != set_.names_.end()) set_.names_.erase(it);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    RunningHandlers& set_;
    std::string name_;
  };

  // "'a', 'b' (2 calls)": the running calls' method names, each once, in
  // the order they started.
  std::string describe() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string_view> distinct;
    std::string text;
    for (const std::string& name : names_) {
      if (std::find(distinct.begin(), distinct.end(), name) != distinct.end()) continue;
      distinct.push_back(name);
      if (!text.empty()) text += ", ";
      text += "'" + name + "'";
    }
    if (names_.size() > 1) text += " (" + std::to_string(names_.size()) + " calls)";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

}  // namespace korvane::server
