#include "python/server/runtime.hpp"

#include <signal.h>

#include <algorithm>
#include <system_error>

#include "python/server/output.hpp"

namespace korvane::server {
namespace detail {

bool CompletionRegistry::add(std::shared_ptr<CompletionBase> c) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  CompletionBase* key = c.get();
  waiting_.emplace(key, std::move(c));
  return true;
}

std::vector<std::shared_ptr<CompletionBase>> CompletionRegistry::take_all() noexcept {
  std::vector<std::shared_ptr<CompletionBase>> all;
  std::lock_guard lock(mutex_);
  closed_ = true;
  try {
    all.reserve(waiting_.size());
    for (auto& entry : waiting_) all.push_back(std::move(entry.second));
  } catch (...) {
  }
  waiting_.clear();
  return all;
}

void CompletionRegistry::close() noexcept {
  // Outside the lock: destroying a coroutine may complete other operations.
  for (auto& c : take_all()) c->abandon();
}

bool BlockingPool::submit(UniqueJob job) {
  std::unique_lock lock(mutex_);
  if (shut_down_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    work_.notify_one();
    return true;
  }
  if (running_.size() < kMaxThreads) {
    try {
      auto slot = running_.emplace(running_.end());
      try {
        *slot = std::thread([this, slot] { run(slot); });
      } catch (...) {
        running_.erase(slot);
        throw;
      }
    } catch (...) {
      // No new thread: the job waits for a busy one, unless there is none.
      if (running_.empty()) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  join_finished();
  return true;
}

void BlockingPool::run(Threads::iterator self) {
  if (on_start_) on_start_();
  std::unique_lock lock(mutex_);
  while (!shut_down_) {
    if (jobs_.empty()) {
      ++idle_;
      const bool woken = work_.wait_for(lock, kIdleTime, [&] { return shut_down_ || !jobs_.empty(); });
      --idle_;
      if (!woken) break;
      continue;
    }
    UniqueJob job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = UniqueJob();  // released before the lock is taken again
    lock.lock();
  }
  lock.unlock();
  if (on_stop_) on_stop_();
  lock.lock();
  finished_.splice(finished_.end(), running_, self);
  exited_.notify_all();
}

void BlockingPool::join_finished() noexcept {
  Threads done;
  {
    std::lock_guard lock(mutex_);
    done.splice(done.end(), finished_);
  }
  for (auto& t : done) t.join();
}

void BlockingPool::shutdown() noexcept {
  std::list<UniqueJob> dropped;
  std::unique_lock lock(mutex_);
  shut_down_ = true;
  dropped.swap(jobs_);
  work_.notify_all();
  lock.unlock();
  dropped.clear();  // jobs that never started; their waiting coroutines stay registered
  lock.lock();
  for (;;) {
    Threads done;
    done.splice(done.end(), finished_);
    if (done.empty()) {
      if (running_.empty()) break;
      exited_.wait(lock);
      continue;
    }
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }
}

}  // namespace detail

namespace {

// The start hook behind the caller's signal mask: a pool thread may be
// created by a thread that blocks signals (the server thread does).
std::function<void()> with_caller_mask(std::function<void()> hook) {
  auto mask = std::make_shared<sigset_t>();
  pthread_sigmask(SIG_SETMASK, nullptr, mask.get());
  return [mask, hook = std::move(hook)] {
    pthread_sigmask(SIG_SETMASK, mask.get(), nullptr);
    if (hook) hook();
  };
}

}  // namespace

Runtime::Runtime(Hooks hooks)
    : hooks_{with_caller_mask(std::move(hooks.on_thread_start)), std::move(hooks.on_thread_stop)},
      pool_(hooks_.on_thread_start, hooks_.on_thread_stop) {}

Expected<void, std::string> Runtime::start(std::size_t workers) {
  try {
    io_ = std::make_unique<asio::io_context>(static_cast<int>(std::max<std::size_t>(workers, 2)));
    work_.emplace(asio::make_work_guard(*io_));
    workers_.reserve(workers);
    ran_out_.assign(workers, 0);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this, i] { run_worker(i); });
  } catch (const std::system_error& e) {
    return Unexpected(e.code().message());
  } catch (const std::exception& e) {
    return Unexpected(std::string(e.what()));
  }
  return {};
}

namespace {
thread_local bool t_worker = false;
}  // namespace

bool Runtime::on_worker_thread() noexcept { return t_worker; }

void Runtime::run_worker(std::size_t index) {
  t_worker = true;
  hooks_.on_thread_start();
  {
    std::lock_guard lock(started_mutex_);
    ++started_;
    started_changed_.notify_all();
  }
  for (;;) {
    try {
      io_->run();
      break;
    } catch (const std::exception& e) {
      // A task let an exception escape; the other tasks go on.
      print_stderr_line(std::string("runtime worker error: ") + e.what());
    } catch (...) {
      print_stderr_line("runtime worker error: unknown exception");
    }
  }
  {
    std::lock_guard lock(started_mutex_);
    ran_out_[index] = 1;
    started_changed_.notify_all();
  }
  if (hooks_.on_thread_stop) hooks_.on_thread_stop();
}

bool Runtime::wait_workers_started(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(started_mutex_);
  return started_changed_.wait_until(lock, deadline, [&] { return started_ == workers_.size(); });
}

void Runtime::shutdown() noexcept { shutdown_within(std::chrono::steady_clock::duration::max()); }

std::size_t Runtime::shutdown_within(std::chrono::steady_clock::duration wait) noexcept {
  if (shut_down_) return 0;
  shut_down_ = true;
  work_.reset();
  if (io_) io_->stop();
  // A worker still in the io_context is in a handler that has not
  // returned; one past it ends soon (its stop hook's waits are bounded).
  std::size_t left = 0;
  {
    std::unique_lock lock(started_mutex_);
    // Only the workers that were started (start() may have failed midway).
    const auto all_out = [&] {
      return std::all_of(ran_out_.begin(), ran_out_.begin() + static_cast<std::ptrdiff_t>(workers_.size()),
                         [](char out) { return out != 0; });
    };
    if (wait == std::chrono::steady_clock::duration::max())
      started_changed_.wait(lock, all_out);
    else
      started_changed_.wait_for(lock, wait, all_out);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      if (!workers_[i].joinable() || ran_out_[i]) continue;
      workers_[i].detach();
      ++left;
    }
  }
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  pool_.shutdown();
  completions_->close();
  // Handlers still queued in the io_context (sockets waiting for input,
  // posted completions) are destroyed with it, last; a worker left running
  // still runs it.
  if (left == 0) io_.reset();
  return left;
}

}  // namespace korvane::server
