// Background tasks and pauses. Every task is a thread with a stop token, registered so that
// shutdown can ask it to stop; every pause goes through a Sleeper so tests can record it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace nestora {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Pauses for `d`. Returns false, early, when `stop` is requested.
  virtual bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) = 0;
  bool sleep_for(std::chrono::milliseconds d) { return sleep_for(d, std::stop_token{}); }
};

// The real clock: a stop-aware condition-variable wait.
class RealSleeper final : public Sleeper {
 public:
  using Sleeper::sleep_for;
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override;
};

// For tests: returns at once and lists the pauses asked for. After `limit` pauses it
// reports a stop, so loops that run forever end.
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(std::size_t limit = static_cast<std::size_t>(-1)) : limit_(limit) {}
  using Sleeper::sleep_for;
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override;
  std::vector<std::chrono::milliseconds> pauses() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::size_t limit_;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `fn` on its own thread. Exceptions are caught and logged with the task's name.
  // The caller never waits for it.
  void spawn(std::string name, std::function<void(std::stop_token)> fn);

  // Runs `fn` on a fresh thread and waits for it: blocking work moved off a task's thread.
  void run_blocking(std::function<void()> fn);

  // Asks every task to stop and waits up to `grace` for them to finish. Returns the number
  // of tasks still running when the grace period ended (they are left detached).
  std::size_t shutdown(std::chrono::milliseconds grace);

  std::size_t running() const;
  Sleeper& sleeper() { return *sleeper_; }
  void set_sleeper(std::shared_ptr<Sleeper> s) { sleeper_ = std::move(s); }
  std::stop_token stop_token() const { return stop_source_.get_token(); }

  // The wall clock the actions read; tests set a fixed one.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  std::chrono::system_clock::time_point now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  struct Task;
  // Shared with the task threads, which may outlive this object when the last App handle
  // is dropped by a task itself.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::list<std::shared_ptr<Task>> tasks;
  };
  static void reap_finished_locked(Shared& s);

  std::shared_ptr<Shared> shared_;
  std::stop_source stop_source_;
  std::shared_ptr<Sleeper> sleeper_;
  Clock clock_;
};

}  // namespace nestora
