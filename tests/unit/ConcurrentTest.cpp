#include "Qel/Clock.hpp"
#include "Qel/Concurrent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tarnwick;

TEST(Mailbox, TakeWaitsForPutAndEmptiesTheBox) {
    Mailbox<int> box;
    std::thread producer([&] { box.put(7); });
    // The result is the same whether the put comes before or after this call, as take waits while
    // the box is empty.
    EXPECT_EQ(box.take(), 7);
    producer.join();
    EXPECT_FALSE(box.tryTake().has_value());
}

TEST(Mailbox, ReadLeavesTheValue) {
    Mailbox<std::string> box(std::string("x"));
    EXPECT_EQ(box.read(), "x");
    EXPECT_EQ(box.read(), "x");
    // The reads left the box full, so a put that doesn't wait is refused.
    EXPECT_FALSE(box.tryPut("y"));
}

TEST(Mailbox, ExceptionInsideModifyKeepsTheOldValue) {
    Mailbox<int> box(1);
    EXPECT_THROW(box.modify([](int) -> int { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(box.read(), 1);
    // The callback changes v before it throws; the box still holding 1 shows that the change is
    // discarded.
    EXPECT_THROW(box.with([](int& v) { v = 5; throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(box.read(), 1);
    box.modify([](int v) { return v + 1; });
    EXPECT_EQ(box.read(), 2);
}

TEST(Mailbox, UsePutsTheValueBackAsTheFunctionLeftItAlsoWhenItThrowsAndTryUseRunsNothingOnAnEmptyBox) {
    Mailbox<std::vector<int>> box(std::vector<int>{1});
    box.use([](std::vector<int>& value) { value.push_back(2); });
    EXPECT_THROW(box.use([](std::vector<int>& value) {
        value.push_back(3);
        throw std::runtime_error("after a change");
    }),
                 std::runtime_error);
    EXPECT_EQ(box.read(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(box.tryUse([](std::vector<int>& value) { return value.size(); }), std::optional<std::size_t>(3));
    EXPECT_THROW((void)box.tryUse([](std::vector<int>&) -> bool { throw std::runtime_error("while sending"); }),
                 std::runtime_error);
    EXPECT_EQ(box.read(), (std::vector<int>{1, 2, 3}));  // put back: a later user does not wait for ever
    const std::vector<int> taken = box.take();
    bool ran = false;
    EXPECT_EQ(box.tryUse([&](std::vector<int>&) { return ran = true; }), std::nullopt);
    EXPECT_FALSE(ran);
    box.put(taken);
}

TEST(Channel, IsFifoAcrossThreads) {
    Channel<int> chan;
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) {
            chan.write(i);
        }
    });
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(chan.read(), i);
    }
    writer.join();
}

TEST(Cell, ModifyIsAtomic) {
    Cell<std::int64_t> cell(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // Eight threads add 1000 each, so one lost update would leave the sum below 8000.
                cell.modify([](std::int64_t v) { return v + 1; });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(cell.get(), 8000);
}

TEST(OneShot, WaitActionGivesTheSameOutcomeEveryTime) {
    OneShot<int> ok;
    ok.promise->set_value(3);
    // A second get must work, and below it must rethrow a stored failure again, which a plain
    // std::future wouldn't allow.
    EXPECT_EQ(ok.future.get(), 3);
    EXPECT_EQ(ok.future.get(), 3);
    OneShot<int> failed;
    failed.promise->set_exception(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_THROW((void)failed.future.get(), std::runtime_error);
    EXPECT_THROW((void)failed.future.get(), std::runtime_error);
}

TEST(RunOnce, RunsOnceAmongCallersThatMeetAndARunThatThrowsCountsAsNone) {
    RunOnce once;
    int runs = 0;
    EXPECT_THROW(once([&] {
        ++runs;
        throw std::runtime_error("first");
    }),
                 std::runtime_error);
    std::vector<std::thread> callers;
    std::atomic<int> seenDone{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            once([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++runs;
            });
            // Every caller returns only once the run has ended.
            if (runs == 2) {
                ++seenDone;
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(seenDone.load(), 8);
    once([&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

TEST(TakingTurns, CallersRunOneAtATimeInTheOrderTheyAskedAlsoAfterAFailure) {
    TakingTurns turns;
    Mailbox<std::vector<int>> order(std::vector<int>{});
    std::vector<std::thread> callers;
    {
        const TakingTurns::Turn first = turns.await();
        for (int caller = 1; caller <= 3; ++caller) {
            callers.emplace_back([&, caller] {
                try {
                    const TakingTurns::Turn turn = turns.await();
                    order.modify([&](std::vector<int> seen) {
                        seen.push_back(caller);
                        return seen;
                    });
                    if (caller == 1) {
                        throw std::runtime_error("the turn ends with its failure");
                    }
                } catch (const std::runtime_error&) {
                }
            });
            // The next caller asks only once this one waits.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (turns.waiting() < static_cast<std::size_t>(caller) && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            ASSERT_EQ(turns.waiting(), static_cast<std::size_t>(caller));
        }
        EXPECT_TRUE(order.read().empty());
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(order.read(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(turns.waiting(), 0U);
    // With nobody ahead, a turn begins at once.
    const TakingTurns::Turn alone = turns.await();
}

TEST(TakingTurns, JobsQueuedBehindATurnRunInOrderOnOneThreadAndEachCallerGetsItsOwnOutcome) {
    TakingTurns turns;
    // (job, thread it ran on), in the order the jobs ran.
    Mailbox<std::vector<std::pair<int, std::thread::id>>> ran(std::vector<std::pair<int, std::thread::id>>{});
    std::vector<std::thread::id> callerThreads(4);
    std::vector<std::size_t> ranWhenReturned(4, 0);
    Mailbox<std::vector<std::string>> failures(std::vector<std::string>{});
    std::vector<std::thread> callers;
    const auto waitUntilWaiting = [&](std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (turns.waiting() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        ASSERT_EQ(turns.waiting(), count);
    };
    {
        const TakingTurns::Turn first = turns.await();
        for (int caller = 1; caller <= 3; ++caller) {
            callers.emplace_back([&, caller] {
                callerThreads[caller] = std::this_thread::get_id();
                try {
                    turns.runInTurn([&] {
                        ran.modify([&](auto seen) {
                            seen.emplace_back(caller, std::this_thread::get_id());
                            return seen;
                        });
                        if (caller == 2) {
                            throw std::runtime_error("the job's failure");
                        }
                    });
                } catch (const std::runtime_error& e) {
                    failures.modify([&](std::vector<std::string> seen) {
                        seen.push_back(std::to_string(caller) + ": " + e.what());
                        return seen;
                    });
                }
                ranWhenReturned[caller] = ran.read().size();
            });
            waitUntilWaiting(static_cast<std::size_t>(caller));
        }
        // A caller that waits for a turn of its own gets it after the jobs queued before it.
        callers.emplace_back([&] {
            const TakingTurns::Turn turn = turns.await();
            ranWhenReturned[0] = ran.read().size();
        });
        waitUntilWaiting(4);
        EXPECT_TRUE(ran.read().empty());
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    const std::vector<std::pair<int, std::thread::id>> order = ran.read();
    ASSERT_EQ(order.size(), 3U);
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i].first, static_cast<int>(i) + 1);
        EXPECT_EQ(order[i].second, order[0].second);
        EXPECT_NE(order[i].second, callerThreads[static_cast<std::size_t>(order[i].first)]);
        EXPECT_NE(order[i].second, std::this_thread::get_id());
    }
    // Each caller returned once its own job had run; the turn-taker after all three.
    for (std::size_t caller = 1; caller <= 3; ++caller) {
        EXPECT_GE(ranWhenReturned[caller], caller);
    }
    EXPECT_EQ(ranWhenReturned[0], 3U);
    // A failing job's failure reaches its own caller, and the jobs behind it still run.
    EXPECT_EQ(failures.read(), (std::vector<std::string>{"2: the job's failure"}));
    EXPECT_EQ(turns.waiting(), 0U);
    // With nobody ahead, the job runs at once on its caller's thread.
    std::thread::id alone;
    turns.runInTurn([&] { alone = std::this_thread::get_id(); });
    EXPECT_EQ(alone, std::this_thread::get_id());
}

TEST(SpawnUnlessAwaited, RunsOnThePoolUnlessTheFirstWaiterGetsThereFirstOrSaidItWaitsAtOnce) {
    // Nobody waits: a thread of the pool runs it.
    std::promise<std::thread::id> ranOn;
    const auto unwaited = spawnUnlessAwaited<int>("unwaited", [&] {
        ranOn.set_value(std::this_thread::get_id());
        return 1;
    });
    auto ran = ranOn.get_future();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    EXPECT_EQ(unwaited.get(), 1);

    // Said to be waited for at once: nothing runs it until the wait, which runs it here.
    std::atomic<bool> begun{false};
    std::thread::id waiterRan;
    std::shared_future<int> awaited;
    {
        const AwaitedAtOnce waitingHere;
        awaited = spawnUnlessAwaited<int>("awaited", [&] {
            begun = true;
            waiterRan = std::this_thread::get_id();
            return 2;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(begun.load());
    EXPECT_EQ(awaited.get(), 2);
    EXPECT_EQ(waiterRan, std::this_thread::get_id());
    EXPECT_FALSE(AwaitedAtOnce::said());
}

TEST(Spawn, AnEscapingExceptionEndsOnlyThatThread) {
    std::atomic<bool> after{false};
    spawn("failing", [] { throw std::runtime_error("escaped"); });
    OneShot<int> done;
    spawn("working", [&] {
        // Set before the promise is fulfilled, so it is visible once the future is ready.
        after = true;
        done.promise->set_value(1);
    });
    ASSERT_EQ(done.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(after);
}

// Polls the condition for up to ten seconds.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ThreadPool, AnIdleThreadTakesTheNextJobAlsoAfterAJobThatFailed) {
    ThreadPool pool(std::chrono::minutes(1));
    OneShot<std::thread::id> first;
    pool.run("failing", [&] {
        first.promise->set_value(std::this_thread::get_id());
        throw std::runtime_error("escaped");
    });
    ASSERT_EQ(first.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(eventually([&] { return pool.idleCount() == 1; }));
    OneShot<std::thread::id> second;
    pool.run("working", [&] { second.promise->set_value(std::this_thread::get_id()); });
    ASSERT_EQ(second.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(second.future.get(), first.future.get());
    EXPECT_EQ(pool.threadCount(), 1U);
}

TEST(ThreadPool, JobsThatWaitForLaterJobsAreNeverStarved) {
    ThreadPool pool(std::chrono::minutes(1));
    constexpr int chain = 40;
    std::vector<OneShot<int>> done(chain);
    for (int i = 0; i < chain; ++i) {
        pool.run("waiting", [&, i] {
            const int next = i + 1 < chain ? done[static_cast<std::size_t>(i + 1)].future.get() : 0;
            done[static_cast<std::size_t>(i)].promise->set_value(next + 1);
        });
    }
    ASSERT_EQ(done.front().future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.front().future.get(), chain);
    EXPECT_GE(pool.threadCount(), 1U);
}

TEST(ThreadPool, AJobsCapturesAreReleasedWhenItEnds) {
    ThreadPool pool(std::chrono::minutes(1));
    auto held = std::make_shared<int>(7);
    const std::weak_ptr<int> watch = held;
    OneShot<int> ran;
    pool.run("holding", [held = std::move(held), &ran] { ran.promise->set_value(*held); });
    ASSERT_EQ(ran.future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(eventually([&] { return pool.idleCount() == 1; }));
}

TEST(ThreadPool, IdleThreadsEndAfterTheirTimeout) {
    ThreadPool pool(std::chrono::milliseconds(20));
    OneShot<int> release;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
        pool.run("busy", [&] {
            ++started;
            static_cast<void>(release.future.get());
        });
    }
    ASSERT_TRUE(eventually([&] { return started == 3; }));
    EXPECT_EQ(pool.threadCount(), 3U);
    release.promise->set_value(1);
    EXPECT_TRUE(eventually([&] { return pool.threadCount() == 0; }));
}

TEST(PrintLine, CaptureCollectsWholeLines) {
    ScopedOutputCapture capture;
    printLine("one");
    printLine("two");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"one", "two"}));
}

TEST(Clock, ManualClockIsInstalledForItsScope) {
    ManualClock manual(UtcTime{1'000'000'000});
    {
        ScopedClock installed(manual);
        EXPECT_EQ(nowUtc().nanos, 1'000'000'000);
        manual.advanceSeconds(60);
        EXPECT_EQ(nowUtc().nanos, 61'000'000'000);
    }
    // The system clock is back after the scope, and its time since the epoch is far beyond 61 s.
    EXPECT_GT(nowUtc().nanos, 61'000'000'000);
}

TEST(Clock, UtcCalendarRoundTrips) {
    const UtcTime t{1'766'317'800'123'456'000};  // 2025-12-21 11:50:00.123456 UTC
    const ZonedTime cal = utcCalendar(t);
    EXPECT_EQ(cal.year, 2025);
    EXPECT_EQ(cal.month, 12);
    EXPECT_EQ(cal.day, 21);
    EXPECT_EQ(cal.hour, 11);
    EXPECT_EQ(cal.minute, 50);
    EXPECT_EQ(cal.second, 0);
    // The fraction .123456 s, expressed in nanoseconds.
    EXPECT_EQ(cal.nanos, 123'456'000);
    UtcTime back;
    ASSERT_TRUE(fromUtcCalendar(cal, back));
    EXPECT_EQ(back, t);
}
