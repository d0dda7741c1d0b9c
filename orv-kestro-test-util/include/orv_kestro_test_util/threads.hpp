// An io_context that a test runs on several threads until it runs out of work, under a watchdog:
// work that does not end within the bound fails the test, and the program goes on with the next.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace orv_kestro_test_util {

/// The watchdog's bound for one run (generous: the thread sanitizer slows everything, and only a
/// run that hangs reaches it).
inline constexpr std::chrono::seconds kThreadedRunLimit{90};

/// Owns the io_context, so that a run that hangs can be set aside: the loop is then stopped and
/// never destroyed, and nothing of the stuck work runs again (its handlers may point into the
/// test's frame).
class ThreadedIo {
public:
    explicit ThreadedIo(int threads = 4) : io_(new boost::asio::io_context(threads)), threads_(threads) {}
    ~ThreadedIo() {
        if (stuck_) (void)io_.release();
    }
    ThreadedIo(const ThreadedIo&) = delete;
    ThreadedIo& operator=(const ThreadedIo&) = delete;

    boost::asio::io_context& io() { return *io_; }

    /// Runs the io_context on the threads until it runs out of work, and says so. When it has not
    /// within `limit`, the test fails, the loop is stopped and set aside, and the answer is false.
    bool run(std::chrono::seconds limit = kThreadedRunLimit) {
        if (stuck_) return false;
        if (io_->stopped()) io_->restart();
        struct Returns {
            std::mutex mutex;
            std::condition_variable changed;
            int count = 0;
        };
        const auto returns = std::make_shared<Returns>();
        std::vector<std::thread> threads;
        for (int i = 0; i < threads_; ++i) {
            threads.emplace_back([io = io_.get(), returns] {
                io->run();
                const std::lock_guard lock(returns->mutex);
                ++returns->count;
                returns->changed.notify_all();
            });
        }
        bool ended;
        {
            std::unique_lock lock(returns->mutex);
            ended = returns->changed.wait_for(lock, limit, [&] { return returns->count == threads_; });
        }
        if (!ended) {
            ADD_FAILURE() << "io_context::run() on " << threads_ << " threads did not run out of work within "
                          << limit.count() << " s";
            stuck_ = true;
            io_->stop();
        }
        for (auto& t : threads) t.join();
        return ended;
    }

private:
    std::unique_ptr<boost::asio::io_context> io_;
    int threads_;
    bool stuck_ = false;
};

}  // namespace orv_kestro_test_util
