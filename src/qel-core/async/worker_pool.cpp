#include "qel-core/async/worker_pool.hpp"

namespace qel::core {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  std::lock_guard lock(sh_->mu);
  sh_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) sh_->threads.emplace_back([sh = sh_] { work(sh); });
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
      if (sh->stopping) return;
      job = std::move(sh->jobs.front());
      sh->jobs.pop_front();
    }
    job();
  }
}

void WorkerPool::stop() {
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
