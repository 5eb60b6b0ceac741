/*
 * Keeps the queue's state in a shared State whose map is keyed by due time and posting sequence,
 * and runs it on one thread that sleeps on the process clock until the first key is due. That
 * thread runs each action with the mutex released. post inserts an action and wakes the thread.
 * The destructor sets stop, then joins the thread, or detaches it when called from inside an
 * action.
 */
#include "sim/receiver/action_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace sim {

struct ActionQueue::State {
  std::mutex m;
  std::condition_variable cv;
  // The sequence number breaks ties, so actions with equal due times run in posting order.
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> actions;
  uint64_t seq = 0;
  bool running = false;
  bool stop = false;
  std::thread thread;

  void loop() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      if (stop) return;
      if (actions.empty()) {
        cv.wait(lock, [&] { return stop || !actions.empty(); });
        continue;
      }
      auto first = actions.begin();
      const auto key = first->first;
      if (platform::clock().now() < key.first) {
        // Wakes for the due time, a stop, or an action posted ahead of this one.
        platform::clock().waitUntil(lock, cv, key.first, [&] {
          // A changed first key means an earlier action was posted, so the loop restarts with it.
          return stop || actions.empty() || actions.begin()->first != key;
        });
        continue;
      }
      std::function<void()> run = std::move(first->second);
      actions.erase(first);
      running = true;
      lock.unlock();
      run();
      // Destroys the callable and its captures before the mutex is taken again.
      run = nullptr;
      lock.lock();
      running = false;
    }
  }
};

ActionQueue::ActionQueue() : state_(std::make_shared<State>()) {
  // The thread keeps the state alive, so that it may outlive the queue (see the destructor).
  state_->thread = std::thread([state = state_] { state->loop(); });
}

ActionQueue::~ActionQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->stop = true;
  }
  state_->cv.notify_all();
  // Joining its own thread would fail, so the thread is detached; it sees stop once the current
  // action returns.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void ActionQueue::post(TimePoint due, std::function<void()> run) {
  {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->actions.emplace(std::make_pair(due, state_->seq++), std::move(run));
  }
  state_->cv.notify_all();
}

size_t ActionQueue::pending() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->actions.size() + (state_->running ? 1 : 0);
}

}  // namespace sim
