// Small concurrency primitives shared by the whole program.
//
//  - Mailbox<T>: a one-slot box. take() blocks until full and empties it, put()
//    blocks until empty and fills it, read() waits for a value without taking it.
//    with()/modify() take the value, run a function and put the (new) value back;
//    an exception inside leaves the old value in the box. Used as a lock.
//    use()/tryUse() do so without a copy, for a function that fails before it changes.
//  - Channel<T>: an unbounded FIFO; write() never blocks, read() waits.
//  - Cell<T>: a mutable cell with atomic read-modify-write.
//  - Wait actions are std::shared_future<T>: waited any number of times, by any
//    threads, always giving the same value or the same exception.
//  - spawn(): every thread the program starts; an exception escaping it is
//    reported on standard error and ends only that job. Jobs run on a cached
//    pool (ThreadPool): an idle thread is reused, a new one is started when
//    none is idle, so a job that waits for a later one is never starved.
//  - printLine(): writes one whole line to standard output at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

template <class T>
class Mailbox {
public:
    Mailbox() = default;
    explicit Mailbox(T value) : slot_(std::move(value)) {}
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    [[nodiscard]] T take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slot_.has_value(); });
        T value = std::move(*slot_);
        slot_.reset();
        changed_.notify_all();
        return value;
    }

    void put(T value) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !slot_.has_value(); });
        slot_.emplace(std::move(value));
        changed_.notify_all();
    }

    [[nodiscard]] T read() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slot_.has_value(); });
        return *slot_;
    }

    [[nodiscard]] std::optional<T> tryTake() {
        const std::lock_guard lock(mutex_);
        if (!slot_) {
            return std::nullopt;
        }
        std::optional<T> value = std::move(slot_);
        slot_.reset();
        changed_.notify_all();
        return value;
    }

    [[nodiscard]] bool tryPut(T value) {
        const std::lock_guard lock(mutex_);
        if (slot_) {
            return false;
        }
        slot_.emplace(std::move(value));
        changed_.notify_all();
        return true;
    }

    // Takes the value, runs f(value&) and puts the value back (also when f throws,
    // in which case the value as it was before f is restored). Returns f's result.
    template <class F>
    auto with(F&& f) -> decltype(f(std::declval<T&>())) {
        T value = take();
        T saved = value;
        try {
            if constexpr (std::is_void_v<decltype(f(value))>) {
                f(value);
                put(std::move(value));
            } else {
                auto result = f(value);
                put(std::move(value));
                return result;
            }
        } catch (...) {
            put(std::move(saved));
            throw;
        }
    }

    // Takes the value, runs f(value&) and puts the value back as f left it, also
    // when f throws: for an f that changes the value only once nothing can fail
    // any more, so that no copy of the value is kept against a failure.
    template <class F>
    auto use(F&& f) -> decltype(f(std::declval<T&>())) {
        PutBack held{*this, take()};
        return f(held.value);
    }

    // use() without waiting: absent, and f not run, when the box is empty.
    template <class F>
    auto tryUse(F&& f) -> std::optional<decltype(f(std::declval<T&>()))> {
        std::optional<T> taken = tryTake();
        if (!taken) {
            return std::nullopt;
        }
        PutBack held{*this, std::move(*taken)};
        return f(held.value);
    }

    // Replaces the value by f(old value); an exception leaves the old value.
    template <class F>
    void modify(F&& f) {
        T value = take();
        try {
            T next = f(value);
            put(std::move(next));
        } catch (...) {
            put(std::move(value));
            throw;
        }
    }

private:
    // The value taken out, put back when it goes out of scope.
    struct PutBack {
        Mailbox& box;
        T value;
        ~PutBack() { box.put(std::move(value)); }
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> slot_;
};

template <class T>
class Channel {
public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void write(T value) {
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(std::move(value));
        }
        available_.notify_one();
    }

    [[nodiscard]] T read() {
        std::unique_lock lock(mutex_);
        available_.wait(lock, [&] { return !queue_.empty(); });
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    [[nodiscard]] std::optional<T> tryRead() {
        const std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            return std::nullopt;
        }
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    // Moves up to `most` waiting values onto the end of `into`, under one lock,
    // so that writers meanwhile meet the lock once, not once per value.
    void takeWaiting(std::vector<T>& into, std::size_t most) {
        const std::lock_guard lock(mutex_);
        while (most > 0 && !queue_.empty()) {
            into.push_back(std::move(queue_.front()));
            queue_.pop_front();
            --most;
        }
    }

    [[nodiscard]] std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::deque<T> queue_;
};

template <class T>
class Cell {
public:
    Cell() = default;
    explicit Cell(T value) : value_(std::move(value)) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    [[nodiscard]] T get() const {
        const std::lock_guard lock(mutex_);
        return value_;
    }

    // f(value) while the value cannot change, without a copy of the whole value.
    template <class F>
    auto read(F&& f) const -> decltype(f(std::declval<const T&>())) {
        const std::lock_guard lock(mutex_);
        return f(static_cast<const T&>(value_));
    }

    void set(T value) {
        const std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

    // Atomically replaces the value by f(old value) and returns the new value.
    template <class F>
    T modify(F&& f) {
        const std::lock_guard lock(mutex_);
        value_ = f(static_cast<const T&>(value_));
        return value_;
    }

    // Atomically sets the new value and returns the old one.
    T exchange(T value) {
        const std::lock_guard lock(mutex_);
        std::swap(value_, value);
        return value;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// Runs a function the first time it is asked to, as std::call_once does, and
// lets every later caller through once that run has ended. A run that throws
// counts as none. Unlike std::call_once, whose C library call wakes possible
// waiters after every first run, nothing here makes a system call unless
// callers meet.
class RunOnce {
public:
    template <class F>
    void operator()(F&& f) {
        if (done_.load(std::memory_order_acquire)) {
            return;
        }
        const std::lock_guard lock(mutex_);
        if (!done_.load(std::memory_order_relaxed)) {
            std::forward<F>(f)();
            done_.store(true, std::memory_order_release);
        }
    }

private:
    std::atomic<bool> done_{false};
    std::mutex mutex_;
};

// A one-shot result: the promise side is filled once, the future side is the
// wait action handed to any number of readers.
template <class T>
struct OneShot {
    std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
    std::shared_future<T> future = promise->get_future().share();
};

// The value of a wait action that no one else reads, moved out rather than
// copied (it may hold a whole page); throws the failure it holds instead.
template <class T>
[[nodiscard]] T takeSoleValue(const std::shared_future<T>& future) {
    return std::move(const_cast<T&>(future.get()));
}

// A wait action that already holds its value.
template <class T>
[[nodiscard]] std::shared_future<T> readyFuture(T value) {
    std::promise<T> p;
    p.set_value(std::move(value));
    return p.get_future().share();
}

// Runs every job at once on a thread of its own: an idle thread of the pool
// when there is one, else a new thread. A thread left idle for idleTimeout
// ends. The destructor waits until every thread has ended (running jobs finish).
class ThreadPool {
public:
    explicit ThreadPool(std::chrono::milliseconds idleTimeout);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // An exception that escapes f is reported on standard error (with the
    // job's name) and ends only that job.
    void run(std::string name, std::function<void()> f);

    // The threads that are running a job or waiting for one.
    [[nodiscard]] std::size_t threadCount() const;
    // The threads that are waiting for a job.
    [[nodiscard]] std::size_t idleCount() const;

private:
    struct Job {
        std::string name;
        std::function<void()> f;
    };
    struct IdleThread;

    void work(Job job);

    const std::chrono::milliseconds idleTimeout_;
    mutable std::mutex mutex_;
    std::condition_variable allEnded_;
    std::vector<std::shared_ptr<IdleThread>> idle_;
    std::size_t threads_ = 0;
    bool stopping_ = false;
};

// Lets callers run one at a time, in the order they asked: a fair lock. A
// caller whose turn it is runs at once, on its own thread, and wakes nobody.
// The end of a turn wakes only the caller whose turn is next, or, for jobs
// handed over with runInTurn, the one thread that runs the queued jobs.
class TakingTurns {
    struct State;

public:
    TakingTurns();
    TakingTurns(const TakingTurns&) = delete;
    TakingTurns& operator=(const TakingTurns&) = delete;

    // Held while the caller's turn lasts; the next caller's begins when it ends.
    class Turn {
    public:
        explicit Turn(State& owner) : owner_(&owner) {}
        Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        State* owner_;
    };

    // Waits until every caller that asked earlier has had its turn.
    [[nodiscard]] Turn await();
    // Runs job in its turn and returns once it has run. A caller with nobody
    // ahead runs it at once on its own thread. Jobs that queue up behind a
    // turn are run in order by one thread of the pool, one after another, so
    // that what one job leaves warm in the processor's caches (the scripts'
    // heaps, the character's state) serves the next; each caller waits only
    // for its own job. A failure of the job is thrown to its caller.
    void runInTurn(const std::function<void()>& job);
    // The callers waiting for their turn.
    [[nodiscard]] std::size_t waiting() const;

private:
    // Shared with the thread that runs queued jobs, which may still be ending
    // when the last caller has returned.
    std::shared_ptr<State> state_;
};

// Runs f on a thread of the program's pool (idle threads end after a minute).
// An exception that escapes f is reported on standard error (with the job's
// name) and ends only that job.
void spawn(std::string name, std::function<void()> f);

// Said by a caller that waits at once, on its own thread, for the outcome of
// the work it starts while the object lives: spawnUnlessAwaited then starts no
// thread of the pool, and the caller's wait runs the work.
class AwaitedAtOnce {
public:
    AwaitedAtOnce() : outer_(std::exchange(current(), true)) {}
    ~AwaitedAtOnce() { current() = outer_; }
    AwaitedAtOnce(const AwaitedAtOnce&) = delete;
    AwaitedAtOnce& operator=(const AwaitedAtOnce&) = delete;

    [[nodiscard]] static bool said() { return current(); }

private:
    static bool& current() {
        thread_local bool awaited = false;
        return awaited;
    }
    bool outer_;
};

// Runs f once and gives its outcome: on a thread of the pool, or on the first
// thread that waits for the outcome before the pool's thread has begun f, so
// that a caller who waits at once needs no other thread to wake for it. Any
// later waiter waits until f has ended. Under AwaitedAtOnce only the waiter runs it.
template <class T>
[[nodiscard]] std::shared_future<T> spawnUnlessAwaited(std::string name, std::function<T()> f) {
    auto begun = std::make_shared<std::atomic<bool>>(false);
    std::shared_future<T> outcome = std::async(std::launch::deferred, [f = std::move(f), begun]() mutable {
                                        begun->store(true);
                                        const std::function<T()> mine = std::move(f);
                                        return mine();
                                    }).share();
    if (AwaitedAtOnce::said()) {
        return outcome;
    }
    spawn(std::move(name), [outcome, begun] {
        if (!begun->load()) {
            outcome.wait();
        }
    });
    return outcome;
}

// Runs step when there is one; a failure it lets out is dropped (a step run
// this way reports its own failures).
void runStepIfAny(const std::function<void()>& step);

// The standard-error line of a job that a failure ended (as spawn reports it).
void reportEndedBy(const std::string& name, const std::exception_ptr& failure);
// Runs f here as the pool runs a job of that name: an exception that escapes is
// reported with the name and ends only f.
void runAsJob(const std::string& name, const std::function<void()>& f);

// Writes one line (a line feed is appended) to standard output as a whole.
void printLine(std::string_view line);

// Collects the lines given to printLine while it lives, instead of writing
// them out (for tests; lines are still collected from every thread).
class ScopedOutputCapture {
public:
    ScopedOutputCapture();
    ~ScopedOutputCapture();
    ScopedOutputCapture(const ScopedOutputCapture&) = delete;
    ScopedOutputCapture& operator=(const ScopedOutputCapture&) = delete;
    [[nodiscard]] std::vector<std::string> lines() const;
};

}  // namespace tarnwick
