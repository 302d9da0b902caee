/*
 * Runs queued jobs on a set of threads that share one mutex-guarded state. submit() appends a job
 * and wakes one thread; work() takes jobs oldest first and runs each with the mutex released.
 * stop() raises a flag that nothing here lowers again, so later submissions are dropped.
 */
#include "qel-core/async/worker_pool.hpp"

namespace qel::core {

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(std::size_t threads, const ThreadSpawner& spawn) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool(Unstarted{}));
  if (auto started = pool->launch(threads, spawn); !started) return std::unexpected(std::move(started.error()));
  return pool;
}

Result<void> WorkerPool::launch(std::size_t threads, const ThreadSpawner& spawn) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    auto thread = start_thread([sh = sh_] { work(sh); }, spawn);
    if (!thread) {
      stop();
      return std::unexpected(std::move(thread.error()));
    }
    std::lock_guard lock(sh_->mu);
    sh_->threads.push_back(std::move(*thread));
  }
  return {};
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(sh_->mu);
    if (!sh_->stopping) {
      sh_->jobs.push_back(std::move(job));
      sh_->wake.notify_one();
      return;
    }
  }
  // Dropped unrun: its destructor answers the awaiter.
}

void WorkerPool::work(const std::shared_ptr<Shared>& sh) {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock lock(sh->mu);
      sh->wake.wait(lock, [&] { return sh->stopping || !sh->jobs.empty(); });
      // Tested before the queue is read, so a stop wins over jobs still waiting.
      if (sh->stopping) return;
      job = std::move(sh->jobs.front());
      sh->jobs.pop_front();
    }
    job();
  }
}

void WorkerPool::stop() {
  // Both are emptied into locals so that job destructors and joins run unlocked: a worker needs
  // this mutex to see the flag, and joining while holding it would deadlock. A repeated stop()
  // finds both empty.
  std::deque<std::move_only_function<void()>> unrun;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(sh_->mu);
    sh_->stopping = true;
    unrun.swap(sh_->jobs);
    threads.swap(sh_->threads);
    sh_->wake.notify_all();
  }
  unrun.clear();  // answers their awaiters now, not after the running ones end
  for (auto& t : threads)
    if (t.get_id() != std::this_thread::get_id()) t.join();
    else t.detach();
}

}  // namespace qel::core
