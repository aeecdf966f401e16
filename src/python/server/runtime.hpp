#pragma once
// The server's asynchronous runtime: one io_context run by a fixed number
// of worker threads, a pool of blocking threads started on demand, and
// hooks that run on every one of these threads when it starts and just
// before it ends. Nothing here knows about Python.
//
// Whichever worker is free runs the next ready completion, so a worker
// held by a long handler never keeps another connection waiting while a
// second worker idles. A connection's task has one operation outstanding
// at a time, which serialises it without a strand.
//
// Threads that run Python code start with the signal mask of the thread
// that built the runtime, whatever thread happens to create them.
//
// Operations finished outside the io_context (a blocking job, an asyncio
// future) complete through a Completion, which posts the waiting coroutine
// back to its executor. Shutting down stops the io_context, joins every
// thread, drops queued jobs and destroys the coroutines still waiting on a
// completion, all before the io_context itself goes: a coroutine frame owns
// sockets that must be closed while their reactor exists.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/expected.hpp"

namespace korvane::server {

// A move-only nullary job.
class UniqueJob {
 public:
  UniqueJob() = default;
  template <class F>
  explicit UniqueJob(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

namespace detail {

class CompletionBase;

// Every completion whose coroutine still waits, so that shutdown can
// destroy those coroutines in time.
class CompletionRegistry {
 public:
  bool add(std::shared_ptr<CompletionBase> c);
  // Unregisters `c` and runs `post` under the lock, unless the runtime has
  // shut down; returns whether it ran.
  template <class F>
  bool finish(CompletionBase* c, F&& post);
  // Destroys every waiting coroutine; later completions are dropped.
  void close() noexcept;

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<CompletionBase*, std::shared_ptr<CompletionBase>> waiting_;
  std::vector<std::shared_ptr<CompletionBase>> take_all() noexcept;
};

class CompletionBase {
 public:
  virtual ~CompletionBase() = default;
  // Destroys the waiting handler without running it (shutdown only).
  virtual void abandon() noexcept = 0;
};

template <class F>
bool CompletionRegistry::finish(CompletionBase* c, F&& post) {
  std::shared_ptr<CompletionBase> keep;  // released after the lock
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  auto it = waiting_.find(c);
  if (it == waiting_.end()) return false;
  keep = std::move(it->second);
  waiting_.erase(it);
  post();
  return true;
}

}  // namespace detail

// The one-shot end of an operation that finishes on a foreign thread.
template <class T>
class Completion : public detail::CompletionBase {
 public:
  // Resumes the waiting coroutine on its executor with `value`. Any thread;
  // only the first call counts, and none after shutdown.
  virtual void complete(T value) noexcept = 0;
};

namespace detail {

template <class T, class Handler>
class HandlerCompletion final : public Completion<T> {
 public:
  HandlerCompletion(std::shared_ptr<CompletionRegistry> registry, Handler handler)
      : registry_(std::move(registry)), handler_(std::move(handler)) {}

  void complete(T value) noexcept override {
    try {
      registry_->finish(this, [&] {
        auto executor = asio::get_associated_executor(*handler_);
        asio::post(executor, [h = std::move(*handler_), v = std::move(value)]() mutable {
          std::move(h)(std::move(v));
        });
        handler_.reset();
      });
    } catch (...) {
      // Out of memory while posting: the coroutine stays registered and is
      // destroyed at shutdown.
    }
  }
  void abandon() noexcept override { handler_.reset(); }

 private:
  std::shared_ptr<CompletionRegistry> registry_;
  std::optional<Handler> handler_;
};

// The blocking pool: threads started on demand up to a limit, ended after a
// while idle.
class BlockingPool {
 public:
  BlockingPool(std::function<void()> on_start, std::function<void()> on_stop)
      : on_start_(std::move(on_start)), on_stop_(std::move(on_stop)) {}
  ~BlockingPool() { shutdown(); }

  // False when the job cannot run: the pool is shut down, or no thread
  // exists and none can be started.
  bool submit(UniqueJob job);
  // Drops queued jobs, waits for running ones and joins every thread.
  void shutdown() noexcept;

 private:
  using Threads = std::list<std::thread>;
  void run(Threads::iterator self);
  void join_finished() noexcept;

  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::seconds kIdleTime{10};

  std::function<void()> on_start_, on_stop_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable exited_;
  std::list<UniqueJob> jobs_;
  Threads running_, finished_;
  std::size_t idle_ = 0;
  bool shut_down_ = false;
};

}  // namespace detail

template <class R>
using BlockingResult = Expected<R, std::string>;

class Runtime {
 public:
  struct Hooks {
    std::function<void()> on_thread_start;
    std::function<void()> on_thread_stop;
  };

  // Captures the calling thread's signal mask for the threads it starts.
  explicit Runtime(Hooks hooks);
  // Starts the worker threads at once. On failure the error is the reason;
  // the threads already started run until the runtime is destroyed.
  Expected<void, std::string> start(std::size_t workers);  // workers > 0
  ~Runtime() { shutdown(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context every worker runs.
  asio::io_context& io() noexcept { return *io_; }

  // Hands `handler` (a coroutine's completion handler) to a new completion.
  template <class T, class Handler>
  std::shared_ptr<Completion<T>> adopt(Handler handler) {
    auto c = std::make_shared<detail::HandlerCompletion<T, Handler>>(completions_, std::move(handler));
    completions_->add(c);
    return c;
  }

  // Runs `job` on a blocking-pool thread; the caller's coroutine waits
  // without holding its thread. The error text describes a job that threw
  // or could not be started.
  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<BlockingResult<R>> run_blocking(F job) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BlockingResult<R>)>(
        [this, &job](auto handler) {
          auto completion = adopt<BlockingResult<R>>(std::move(handler));
          UniqueJob task([completion, job = std::move(job)]() mutable {
            try {
              completion->complete(BlockingResult<R>(job()));
            } catch (const std::exception& e) {
              completion->complete(
                  BlockingResult<R>(Unexpected(std::string("blocking task failed: ") + e.what())));
            } catch (...) {
              completion->complete(BlockingResult<R>(Unexpected(std::string("blocking task failed"))));
            }
          });
          if (!pool_.submit(std::move(task)))
            completion->complete(
                BlockingResult<R>(Unexpected(std::string("blocking task could not be started"))));
        },
        asio::use_awaitable);
  }

  // Whether the calling thread is a worker of some runtime (not a
  // blocking-pool thread); set before the start hook runs.
  static bool on_worker_thread() noexcept;

  // Waits until every worker has run its start hook, at most until
  // `deadline`; false on timeout.
  bool wait_workers_started(std::chrono::steady_clock::time_point deadline);

  // Stops the io_context and joins every thread (see the file comment).
  // Idempotent; must not run on a runtime thread.
  void shutdown() noexcept;

  // shutdown(), waiting at most `wait` for the workers to end. Returns how
  // many had not ended by then (a handler that does not return): they are
  // left running, detached, and the runtime is theirs for good, so the
  // caller must never destroy it.
  std::size_t shutdown_within(std::chrono::steady_clock::duration wait) noexcept;

 private:
  void run_worker(std::size_t index);

  Hooks hooks_;
  std::shared_ptr<detail::CompletionRegistry> completions_ = std::make_shared<detail::CompletionRegistry>();
  detail::BlockingPool pool_;
  std::vector<std::thread> workers_;
  std::mutex started_mutex_;
  std::condition_variable started_changed_;
  std::size_t started_ = 0;
  std::vector<char> ran_out_;  // per worker: past the io_context; guarded by started_mutex_
  // Destroyed by shutdown(), after the pool and the completions have let go
  // of every coroutine.
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  bool shut_down_ = false;
};

}  // namespace korvane::server
