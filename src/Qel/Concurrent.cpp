#include "Qel/Concurrent.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

namespace tarnwick {

namespace {

std::mutex outputMutex;
bool capturing = false;
std::vector<std::string> capturedLines;

}  // namespace

struct ThreadPool::IdleThread {
    std::condition_variable handedOver;
    std::optional<Job> job;
};

ThreadPool::ThreadPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (const std::shared_ptr<IdleThread>& thread : idle_) {
        thread->handedOver.notify_one();
    }
    allEnded_.wait(lock, [&] { return threads_ == 0; });
}

void ThreadPool::run(std::string name, std::function<void()> f) {
    Job job{std::move(name), std::move(f)};
    std::shared_ptr<IdleThread> handedTo;
    {
        const std::lock_guard lock(mutex_);
        // The thread idle the shortest time: the others may end sooner.
        if (!idle_.empty()) {
            handedTo = idle_.back();
            idle_.pop_back();
            handedTo->job.emplace(std::move(job));
        } else {
            ++threads_;
        }
    }
    if (handedTo != nullptr) {
        // Woken once the lock is free, so that it does not wait for it at once.
        handedTo->handedOver.notify_one();
        return;
    }
    try {
        std::thread([this, job = std::move(job)]() mutable { work(std::move(job)); }).detach();
    } catch (...) {
        const std::lock_guard lock(mutex_);
        --threads_;
        allEnded_.notify_all();
        throw;
    }
}

std::size_t ThreadPool::threadCount() const {
    const std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t ThreadPool::idleCount() const {
    const std::lock_guard lock(mutex_);
    return idle_.size();
}

void ThreadPool::work(Job job) {
    const auto self = std::make_shared<IdleThread>();
    for (;;) {
        runAsJob(job.name, job.f);
        // Nothing of a job outlives it in this thread: its function and what it
        // captured (sockets, connections, results) are released now, not when
        // the thread takes its next job. The program keeps no thread-local
        // state, and the TLS code empties OpenSSL's per-thread error queue
        // before each call that reads it.
        job = Job{};

        std::unique_lock lock(mutex_);
        if (!stopping_) {
            idle_.push_back(self);
            self->handedOver.wait_for(lock, idleTimeout_, [&] { return self->job.has_value() || stopping_; });
        }
        if (self->job) {
            job = std::move(*self->job);
            self->job.reset();
            continue;
        }
        std::erase(idle_, self);
        --threads_;
        allEnded_.notify_all();
        return;
    }
}

namespace {

ThreadPool& programPool() {
    // Never destroyed: its threads run until the process ends.
    static ThreadPool* const pool = new ThreadPool(std::chrono::minutes(1));
    return *pool;
}

}  // namespace

struct TakingTurns::State : std::enable_shared_from_this<State> {
    struct Waiter {
        std::condition_variable wake;
        bool itsTurn = false;
        // A job handed over with runInTurn, run by the thread that holds the turn.
        const std::function<void()>* job = nullptr;
        bool done = false;
        std::exception_ptr failure;
    };

    mutable std::mutex mutex;
    bool taken = false;
    std::deque<Waiter*> waiters;  // in the order they asked

    // Ends the current turn: hands it to the next caller, or to a thread
    // that runs the jobs queued at the front, or frees it.
    void finish() {
        std::unique_lock lock(mutex);
        if (waiters.empty()) {
            taken = false;
            return;
        }
        if (waiters.front()->job != nullptr) {
            lock.unlock();
            try {
                spawn("queued turns", [self = shared_from_this()] { self->runQueuedJobs(); });
                return;
            } catch (...) {  // no thread: the caller whose turn is next runs its own job
            }
            lock.lock();
        }
        Waiter* const next = waiters.front();
        waiters.pop_front();
        next->itsTurn = true;
        // Under the lock: the waiter, once it sees its turn, may end and take its
        // condition with it.
        next->wake.notify_one();
    }

    // Holds the turn while the jobs at the front of the queue run, in order.
    void runQueuedJobs() {
        for (;;) {
            Waiter* next = nullptr;
            {
                const std::lock_guard lock(mutex);
                if (waiters.empty() || waiters.front()->job == nullptr) {
                    break;
                }
                next = waiters.front();
                waiters.pop_front();
            }
            std::exception_ptr failure;
            try {
                (*next->job)();
            } catch (...) {
                failure = std::current_exception();
            }
            const std::lock_guard lock(mutex);
            next->failure = failure;
            next->done = true;
            next->wake.notify_one();
        }
        finish();
    }
};

TakingTurns::TakingTurns() : state_(std::make_shared<State>()) {}

TakingTurns::Turn::~Turn() {
    if (owner_) {
        owner_->finish();
    }
}

TakingTurns::Turn TakingTurns::await() {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (!state.taken) {
        state.taken = true;
        return Turn(state);
    }
    State::Waiter self;
    state.waiters.push_back(&self);
    self.wake.wait(lock, [&] { return self.itsTurn; });
    return Turn(state);  // handed over: still taken
}

void TakingTurns::runInTurn(const std::function<void()>& job) {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.taken) {
        State::Waiter self;
        self.job = &job;
        state.waiters.push_back(&self);
        self.wake.wait(lock, [&] { return self.done || self.itsTurn; });
        if (self.done) {
            if (self.failure) {
                std::rethrow_exception(self.failure);
            }
            return;
        }
    }
    // Alone, or handed the turn itself: the job runs here.
    state.taken = true;
    lock.unlock();
    const Turn turn(state);
    job();
}

std::size_t TakingTurns::waiting() const {
    const std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

void spawn(std::string name, std::function<void()> f) { programPool().run(std::move(name), std::move(f)); }

void runStepIfAny(const std::function<void()>& step) {
    if (step) {
        try {
            step();
        } catch (...) {
        }
    }
}

void runAsJob(const std::string& name, const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        reportEndedBy(name, std::current_exception());
    }
}

void reportEndedBy(const std::string& name, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread %s ended by an exception: %s\n", name.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "thread %s ended by an unknown exception\n", name.c_str());
    }
}

void printLine(std::string_view line) {
    const std::lock_guard lock(outputMutex);
    if (capturing) {
        capturedLines.emplace_back(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

ScopedOutputCapture::ScopedOutputCapture() {
    const std::lock_guard lock(outputMutex);
    capturing = true;
    capturedLines.clear();
}

ScopedOutputCapture::~ScopedOutputCapture() {
    const std::lock_guard lock(outputMutex);
    capturing = false;
    capturedLines.clear();
}

std::vector<std::string> ScopedOutputCapture::lines() const {
    const std::lock_guard lock(outputMutex);
    return capturedLines;
}

}  // namespace tarnwick
