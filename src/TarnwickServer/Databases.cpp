#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Qel/Util.hpp"
#include "TarnwickServer.hpp"

namespace tarnwick {

namespace {

constexpr const char* createPageloads =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

bool isBusy(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The file's identity on the disk, to tell when the path names another file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

// The actions waiting for one file, bounded, and whether a batch is running.
class ActionQueue {
public:
    explicit ActionQueue(std::size_t bound) : bound_(bound) {}

    void push(DbAction action) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return actions_.size() < bound_; });
        actions_.push_back(std::move(action));
        if (actions_.size() == 1) {
            firstQueued_ = std::chrono::steady_clock::now();
        }
        // Only the worker waits for a new action: for the first one, or while
        // it gathers, for the one that fills its batch. Waking it for any other
        // would only put it back to sleep.
        if (actions_.size() >= wakeAt_) {
            changed_.notify_all();
        }
    }

    // Waits for at least one action, then until `gather` has passed since the
    // first of those waiting was queued, while fewer than `limit` are waiting,
    // and takes up to `limit` of them. Actions that queued up while the last
    // batch was written may have waited that long already: they are not held
    // back any longer, nor is the memory they hold.
    std::vector<DbAction> takeBatch(std::size_t limit, std::chrono::milliseconds gather) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !actions_.empty(); });
        if (gather.count() > 0) {
            wakeAt_ = limit;
            changed_.wait_until(lock, firstQueued_ + gather, [&] { return actions_.size() >= limit; });
            wakeAt_ = 1;
        }
        std::vector<DbAction> batch;
        while (!actions_.empty() && batch.size() < limit) {
            batch.push_back(std::move(actions_.front()));
            actions_.pop_front();
        }
        running_ = true;
        changed_.notify_all();
        return batch;
    }

    void batchDone() {
        const std::lock_guard lock(mutex_);
        running_ = false;
        changed_.notify_all();
    }

    bool waitIdle(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return actions_.empty() && !running_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<DbAction> actions_;
    std::size_t bound_;
    // How many actions waiting wake the worker: its batch limit while it
    // gathers, otherwise 1 (the first action, which it may be waiting for).
    std::size_t wakeAt_ = 1;
    // When the oldest of the actions waiting was queued.
    std::chrono::steady_clock::time_point firstQueued_;
    bool running_ = false;
};

// The completions of the action a worker is running now; null outside one.
thread_local std::vector<DbCompletion>* runningCompletions = nullptr;

void settle(std::vector<DbCompletion>& completions, const std::exception_ptr& commitFailure) {
    for (const DbCompletion& completion : completions) {
        completion(commitFailure);
    }
    completions.clear();
}

std::exception_ptr transactionFailure(sqlite3* db) {
    return std::make_exception_ptr(std::runtime_error("SQLite step failed: " + std::string(sqlite3_errmsg(db))));
}

}  // namespace

void whenCommitted(DbCompletion completion) {
    if (runningCompletions == nullptr) {
        completion(nullptr);
    } else {
        runningCompletions->push_back(std::move(completion));
    }
}

struct DbWorkers::Worker {
    Worker(DbWorkers::Kind kind, std::string name, DbWorkerSettings settings)
        : kind(kind), fileName(std::move(name)), settings(settings), queue(settings.queueBound) {}

    DbWorkers::Kind kind;
    std::string fileName;
    DbWorkerSettings settings;
    ActionQueue queue;
    // Used only by the worker thread once it runs.
    Database db;
    std::optional<FileIdentity> identity;
    bool needsTable = true;
    bool waitingForLock = false;

    [[nodiscard]] bool log() const { return kind == DbWorkers::Kind::Log; }
    [[nodiscard]] std::string path() const { return getFilePath(log() ? "sqlite3 log" : "state", fileName); }

    void open() {
        printLine((log() ? "opening log db: " : "opening state db: ") + fileName);
        db = openDatabase(log() ? "sqlite3 log" : "state", fileName);
        sqlite3_busy_timeout(db.get(), static_cast<int>(settings.busyTimeout.count()));
        identity = identityOf(path());
        needsTable = log();
        if (log()) {
            // A row holds a whole page (tens of KB): in 16 KiB pages it is written
            // with a quarter of the writes of SQLite's default 4 KiB, and rows
            // committed together cost a third less. Only a file without pages
            // takes the setting; an existing log keeps its own.
            sqlite3_exec(db.get(), "PRAGMA page_size=16384", nullptr, nullptr, nullptr);
        }
    }

    // A lock held by another program: one line while waiting, then a pause.
    void pauseForLock() {
        if (!waitingForLock) {
            waitingForLock = true;
            printLine("database locked by another program, its writes wait: " + fileName);
        }
        std::this_thread::sleep_for(settings.busyPause);
    }

    void printFailure(const std::string& statement) const {
        printLine("db exception: SQLite step failed: " + std::string(sqlite3_errmsg(db.get())));
        printLine("  for query: " + statement);
    }

    // Runs a statement of the worker's own, waiting while the file is locked.
    bool control(const char* statement) {
        for (;;) {
            const int rc = dbRunKept(db.get(), statement);
            if (rc == SQLITE_OK) {
                return true;
            }
            if (!isBusy(rc)) {
                printFailure(statement);
                return false;
            }
            pauseForLock();
        }
    }

    // A write transaction on the file the path names now. False when SQLite
    // refuses it for another reason than a lock (printed); each action is then
    // its own transaction.
    bool begin() {
        for (;;) {
            if (!control("BEGIN IMMEDIATE")) {
                return false;
            }
            // Checked under the lock: a compression holds it from its read to the deletion.
            if (identityOf(path()) == identity) {
                break;
            }
            sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            reopen();
        }
        if (needsTable) {
            try {
                dbExec(db.get(), createPageloads, {});
                needsTable = false;
            } catch (...) {  // printed; the rows then fail and are reported one by one
            }
        }
        return true;
    }

    void reopen() {
        for (;;) {
            try {
                open();
                return;
            } catch (...) {
                printLine("db exception: " + printedException(std::current_exception()));
                std::this_thread::sleep_for(settings.busyPause);
            }
        }
    }

    // Runs the action once, its completions collected apart; true when it succeeded.
    bool attempt(const DbAction& action, std::vector<DbCompletion>& completions) {
        runningCompletions = &completions;
        bool succeeded = true;
        try {
            action(db.get());
        } catch (...) {
            succeeded = false;
        }
        runningCompletions = nullptr;
        return succeeded;
    }

    // The action inside a savepoint: a failure undoes only its own changes. A
    // failure for a lock undoes it and runs it again once the lock is free.
    // The completions of a successful action join `pending`, settled when its
    // transaction ends; those of a failed one are settled at once.
    void runIsolated(const DbAction& action, std::vector<DbCompletion>& pending) {
        for (;;) {
            std::vector<DbCompletion> completions;
            if (!control("SAVEPOINT action")) {
                // Not isolated, but still run, so that a caller waiting for it gets its outcome.
                attempt(action, completions);
                pending.insert(pending.end(), completions.begin(), completions.end());
                return;
            }
            if (attempt(action, completions)) {
                control("RELEASE action");
                pending.insert(pending.end(), completions.begin(), completions.end());
                return;
            }
            const bool busy = isBusy(sqlite3_extended_errcode(db.get()));
            if (sqlite3_get_autocommit(db.get()) == 0) {
                sqlite3_exec(db.get(), "ROLLBACK TO action; RELEASE action", nullptr, nullptr, nullptr);
            }
            if (!busy) {
                settle(completions, nullptr);
                return;
            }
            pauseForLock();
        }
    }

    // Callers waiting for an action get its result only once it is committed.
    void runBatch(std::vector<DbAction> batch) {
        std::vector<DbCompletion> pending;
        bool inTransaction = begin();
        for (DbAction& action : batch) {
            runIsolated(action, pending);
            // Run once and for all: what it holds (a row's page text) is let go
            // now, not once the whole batch has been written.
            action = nullptr;
            if (!inTransaction) {
                settle(pending, nullptr);  // each statement was its own transaction
            } else if (sqlite3_get_autocommit(db.get()) != 0) {
                // A failure ended the whole transaction, and with it the earlier actions' changes.
                settle(pending, transactionFailure(db.get()));
                inTransaction = begin();
            }
        }
        if (inTransaction) {
            if (control("COMMIT")) {
                settle(pending, nullptr);
            } else {
                const std::exception_ptr failure = transactionFailure(db.get());
                sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
                settle(pending, failure);
            }
        }
        waitingForLock = false;
    }

    [[noreturn]] void run() {
        for (;;) {
            runBatch(queue.takeBatch(settings.batchLimit, settings.gatherTime));
            queue.batchDone();
        }
    }
};

struct DbWorkers::Map {
    Mailbox<std::map<std::string, std::shared_ptr<Worker>>> workers{std::map<std::string, std::shared_ptr<Worker>>{}};
};

DbWorkers::DbWorkers(Kind kind, DbWorkerSettings settings)
    : kind_(kind), settings_(settings), map_(std::make_shared<Map>()) {}

void DbWorkers::queue(const std::string& fileName, DbAction action) {
    const std::shared_ptr<Worker> worker = map_->workers.with([&](std::map<std::string, std::shared_ptr<Worker>>& map) {
        if (const auto found = map.find(fileName); found != map.end()) {
            return found->second;
        }
        auto created = std::make_shared<Worker>(kind_, fileName, settings_);
        created->open();
        spawn("database " + fileName, [created] { created->run(); });
        map.emplace(fileName, created);
        return created;
    });
    worker->queue.push(std::move(action));
}

bool DbWorkers::drain(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
        const auto workers = map_->workers.read();
        bool idle = true;
        for (const auto& [name, worker] : workers) {
            idle = worker->queue.waitIdle(deadline) && idle;
        }
        if (!idle) {
            return false;
        }
        // Idle all at once, with no file opened meanwhile.
        const auto again = map_->workers.read();
        bool still = again.size() == workers.size();
        for (const auto& [name, worker] : again) {
            still = still && worker->queue.waitIdle(std::chrono::steady_clock::now());
        }
        if (still) {
            return true;
        }
    }
}

}  // namespace tarnwick
