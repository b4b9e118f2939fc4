/*
 * Runs background tasks as threads listed in a Shared block that the Runtime and its task threads
 * own jointly. A task enters the list in spawn, marks itself done under Shared::mu as its last
 * act, and is joined and erased by a later spawn or by shutdown. Stopping is cooperative: one stop
 * source feeds each task's token, and a task that ignores it ends up detached.
 */
#include "core/runtime.h"

#include <exception>

#include "core/log.h"

namespace nestora {

bool RealSleeper::sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  // The mutex guards no data; it exists because the wait needs a lock.
  std::unique_lock lock(mu);
  // wait_for with a stop token returns early, and true only if the predicate holds.
  cv.wait_for(lock, stop, d, [] { return false; });
  // The predicate is constantly false, so the token alone tells a full pause (true) from an
  // interrupted one (false).
  return !stop.stop_requested();
}

bool RecordingSleeper::sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::lock_guard lock(mu_);
  // With a limit of 2, the third call returns false and is not recorded.
  if (stop.stop_requested() || pauses_.size() >= limit_) return false;
  pauses_.push_back(d);
  return true;
}

std::vector<std::chrono::milliseconds> RecordingSleeper::pauses() const {
  std::lock_guard lock(mu_);
  return pauses_;
}

struct Runtime::Task {
  std::string name;
  std::thread thread;
  bool done = false;  // guarded by Runtime::Shared::mu
};

Runtime::Runtime() : shared_(std::make_shared<Shared>()), sleeper_(std::make_shared<RealSleeper>()) {}

Runtime::~Runtime() {
  stop_source_.request_stop();
  std::lock_guard lock(shared_->mu);
  for (auto& t : shared_->tasks) {
    if (!t->thread.joinable()) continue;
    // The last App handle may be released by a task itself, so this can run on one of
    // our own threads; finished threads are joined, anything else is left to end alone.
    if (t->done && t->thread.get_id() != std::this_thread::get_id()) {
      // Joining with mu held cannot deadlock: done was set under mu, so the thread has already
      // released it.
      t->thread.join();
    } else {
      t->thread.detach();
    }
  }
}

void Runtime::reap_finished_locked(Shared& s) {
  for (auto it = s.tasks.begin(); it != s.tasks.end();) {
    if ((*it)->done && (*it)->thread.get_id() != std::this_thread::get_id()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = s.tasks.erase(it);
    } else {
      ++it;
    }
  }
}

void Runtime::spawn(std::string name, std::function<void(std::stop_token)> fn) {
  auto task = std::make_shared<Task>();
  task->name = std::move(name);
  // Held until task->thread is assigned, so a task that finishes at once cannot be seen as done
  // with its thread still unset.
  std::lock_guard lock(shared_->mu);
  reap_finished_locked(*shared_);
  shared_->tasks.push_back(task);
  std::weak_ptr<Task> weak = task;
  // The thread owns Shared but only a weak reference to its Task, whose entry shutdown may already
  // have erased.
  task->thread = std::thread([shared = shared_, weak, fn = std::move(fn), token = stop_source_.get_token(),
                              task_name = task->name]() mutable {
    try {
      fn(token);
    } catch (const std::exception& e) {
      logging::error("task failed", {logging::field("task", task_name), logging::field("err", e.what())});
    } catch (...) {
      logging::error("task failed", {logging::field("task", task_name), logging::field("err", "unknown exception")});
    }
    // Drop what the task holds (an App handle, say) before reporting it finished.
    fn = nullptr;
    // Taken only after fn is cleared: that may run ~Runtime on this thread, which locks the same
    // non-recursive mutex.
    std::lock_guard done_lock(shared->mu);
    if (auto t = weak.lock()) t->done = true;
    shared->cv.notify_all();
  });
}

void Runtime::run_blocking(std::function<void()> fn) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  // The join orders the worker's write to failure before this read.
  if (failure) std::rethrow_exception(failure);
}

std::size_t Runtime::shutdown(std::chrono::milliseconds grace) {
  stop_source_.request_stop();
  std::unique_lock lock(shared_->mu);
  auto all_done = [this] {
    for (auto& t : shared_->tasks) {
      // A task calling shutdown is skipped here and below; waiting for itself would use up the
      // whole grace period.
      if (!t->done && t->thread.get_id() != std::this_thread::get_id()) return false;
    }
    return true;
  };
  shared_->cv.wait_for(lock, grace, all_done);
  std::size_t left = 0;
  for (auto it = shared_->tasks.begin(); it != shared_->tasks.end();) {
    auto& t = *it;
    if (t->thread.get_id() == std::this_thread::get_id()) {
      ++it;
      continue;
    }
    if (t->done) {
      if (t->thread.joinable()) t->thread.join();
    } else {
      // Three tasks with one finished in time give a result of 2.
      ++left;
      if (t->thread.joinable()) t->thread.detach();
    }
    it = shared_->tasks.erase(it);
  }
  return left;
}

std::size_t Runtime::running() const {
  std::lock_guard lock(shared_->mu);
  std::size_t n = 0;
  for (auto& t : shared_->tasks) n += t->done ? 0 : 1;
  return n;
}

}  // namespace nestora
