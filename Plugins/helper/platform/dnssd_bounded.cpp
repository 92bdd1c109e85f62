// SPDX-License-Identifier: MIT
// The bound on a caller's wait for a resolver: workers of our own run the
// resolves, and the caller stops waiting at its deadline.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dnssd_resolver.h"

namespace helper::dnssd {

namespace {

using Clock = std::chrono::steady_clock;

// One resolve, shared by every caller that asks for the same service while
// it is in flight. All fields are guarded by Pool::mutex.
struct Job {
  std::string name, type, domain;
  // The latest deadline of its callers while it waits in the queue; fixed
  // once a worker has taken it.
  Clock::time_point deadline;
  size_t callers = 0;  // still waiting for it
  bool taken = false;
  bool done = false;
  ResolveResult result;

  bool Resolves(std::string_view n, std::string_view t, std::string_view d) const {
    return name == n && type == t && domain == d;
  }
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
  // Jobs queued or being resolved. A burst of lookups of one name (every
  // print dialog asking for the same printer) costs one resolve instead of
  // filling the queue, behind which later callers would reach their bound.
  std::vector<std::shared_ptr<Job>> in_flight;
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
    job->taken = true;
    lock.unlock();
    ResolveResult result;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(job->deadline - Clock::now());
    if (resolver && left.count() > 0) {
      result = resolver->Resolve(job->name, job->type, job->domain, left);
    }
    lock.lock();
    // The callers may have given up long ago; then nobody reads this.
    job->result = result;
    job->done = true;
    std::erase(pool->in_flight, job);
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
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline = now + timeout;
    std::unique_lock<std::mutex> lock(pool_->mutex);
    std::shared_ptr<Job> job;
    for (const std::shared_ptr<Job>& j : pool_->in_flight) {
      // A resolve past its own bound is stuck in the resolver: not worth
      // waiting for.
      if (j->Resolves(name, type, domain) && !(j->taken && j->deadline <= now)) job = j;
    }
    if (job) {
      // Its resolve still to come may run as long as its latest caller can wait.
      if (!job->taken) job->deadline = std::max(job->deadline, deadline);
    } else {
      job = std::make_shared<Job>();
      job->name = name;
      job->type = type;
      job->domain = domain;
      job->deadline = deadline;
      pool_->in_flight.push_back(job);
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
    }
    ++job->callers;
    // Each caller waits for the shared answer until its own deadline only.
    const bool done = pool_->done.wait_until(lock, deadline, [&] { return job->done; });
    --job->callers;
    if (!done) {
      if (job->callers == 0 && !job->taken) {
        // Nobody waits for it any more: no worker may start it late.
        std::erase(pool_->queue, job);
        std::erase(pool_->in_flight, job);
      }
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
