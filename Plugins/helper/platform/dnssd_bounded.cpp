// SPDX-License-Identifier: MIT
// The bound on a caller's wait for a resolver: workers of our own run the
// resolves, and the caller stops waiting at its deadline.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/dnssd_resolver.h"

namespace helper::dnssd {

namespace {

using Clock = std::chrono::steady_clock;

struct Job {
  std::string name, type, domain;
  Clock::time_point deadline;
  bool done = false;  // guarded by Pool::mutex
  ResolveResult result;
};

// Shared by the handle and every worker, so that a worker still blocked
// inside a resolver when the handle goes away finds its lists intact.
struct Pool {
  explicit Pool(std::function<std::unique_ptr<ServiceResolver>()> m, size_t cap)
      : make(std::move(m)), max_workers(cap) {}

  const std::function<std::unique_ptr<ServiceResolver>()> make;
  const size_t max_workers;

  std::mutex mutex;
  std::condition_variable work;  // `queue` grew or `stopping` was set
  std::condition_variable done;  // some job is done
  std::deque<std::shared_ptr<Job>> queue;
  size_t workers = 0;  // alive
  size_t idle = 0;     // waiting for a job
  bool stopping = false;
};

void RunWorker(const std::shared_ptr<Pool>& pool) {
  // The worker's own resolver: a resolver belongs to one thread at a time.
  const std::unique_ptr<ServiceResolver> resolver = pool->make();
  std::unique_lock<std::mutex> lock(pool->mutex);
  for (;;) {
    ++pool->idle;
    pool->work.wait(lock, [&] { return !pool->queue.empty() || pool->stopping; });
    --pool->idle;
    if (pool->queue.empty()) break;  // stopping
    const std::shared_ptr<Job> job = std::move(pool->queue.front());
    pool->queue.pop_front();
    lock.unlock();
    ResolveResult result;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(job->deadline - Clock::now());
    if (resolver && left.count() > 0) {
      result = resolver->Resolve(job->name, job->type, job->domain, left);
    }
    lock.lock();
    // The caller may have given up long ago; then nobody reads this.
    job->result = result;
    job->done = true;
    pool->done.notify_all();
  }
  --pool->workers;
}

class BoundedResolver final : public ServiceResolver {
 public:
  BoundedResolver(std::function<std::unique_ptr<ServiceResolver>()> make, size_t max_workers)
      : pool_(std::make_shared<Pool>(std::move(make), max_workers)) {}

  // Workers still blocked end once their resolver lets go of them.
  ~BoundedResolver() override {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    pool_->stopping = true;
    pool_->work.notify_all();
  }

  ResolveResult Resolve(std::string_view name, std::string_view type, std::string_view domain,
                        std::chrono::milliseconds timeout) override {
    auto job = std::make_shared<Job>();
    job->name = name;
    job->type = type;
    job->domain = domain;
    job->deadline = Clock::now() + timeout;

    std::unique_lock<std::mutex> lock(pool_->mutex);
    pool_->queue.push_back(job);
    if (pool_->idle < pool_->queue.size() && pool_->workers < pool_->max_workers) {
      try {
        std::thread(RunWorker, pool_).detach();
        ++pool_->workers;
      } catch (const std::system_error&) {
        // No thread now: the job waits for a worker that is free in time.
      }
    }
    pool_->work.notify_one();
    if (!pool_->done.wait_until(lock, job->deadline, [&] { return job->done; })) {
      // Not taken in time: no worker may start it late.
      std::erase(pool_->queue, job);
      return {ResolveResult::Outcome::kNoAddress, {}};
    }
    return job->result;
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::unique_ptr<ServiceResolver> MakeBoundedResolver(
    std::function<std::unique_ptr<ServiceResolver>()> make, size_t max_workers) {
  return std::make_unique<BoundedResolver>(std::move(make), max_workers);
}

ServiceResolver& SharedResolver() {
  // Never destroyed: at exit a worker may still be inside a bus call, and
  // must not find the pool or the client library torn down under it.
  static ServiceResolver* const shared =
      MakeBoundedResolver(MakeAvahiResolver, kMaxResolveWorkers).release();
  return *shared;
}

}  // namespace helper::dnssd
