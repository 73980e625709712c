/*
 * Starts detached threads and prints whole lines, with one mutex keeping lines from different
 * threads apart. During a ScopedOutputCapture, printLine stores lines instead of writing them. The
 * flag and buffer are shared by the process, so captures cannot be nested: the inner one clears
 * the lines and ends the capturing.
 */
#include "Qel/Concurrent.hpp"

#include <cstdio>
#include <exception>
#include <thread>

namespace tarnwick {

namespace {

std::mutex outputMutex;
bool capturing = false;
std::vector<std::string> capturedLines;

}  // namespace

void spawn(std::string name, std::function<void()> f) {
    std::thread([name = std::move(name), f = std::move(f)] {
        // An exception leaving a thread's function would terminate the process, so it is reported
        // on stderr here.
        try {
            f();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "thread %s ended by an exception: %s\n", name.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "thread %s ended by an unknown exception\n", name.c_str());
        }
    }).detach();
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
