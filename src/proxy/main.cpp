#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "Qel/Platform.hpp"
#include "Qel/UtilTypes.hpp"
#include "proxy/MainBody.hpp"

#ifdef TARNWICK_JEMALLOC
// Read by jemalloc when it starts. A page's texts are made on one thread and
// freed on another: thread caches up to 64 KiB keep them off the shared
// arenas. Four texts of a size per thread cache, two arenas and a background
// thread that gives pages freed for 200 ms back to the system bound the
// memory held.
extern "C" {
const char* malloc_conf =
    "narenas:2,tcache_max:65536,tcache_nslots_large:4,background_thread:true,dirty_decay_ms:200,muzzy_decay_ms:0";
}
constexpr tarnwick::Allocator linkedAllocator = tarnwick::Allocator::OwnSettings;
#else
constexpr tarnwick::Allocator linkedAllocator = tarnwick::Allocator::CLibrary;
#endif

int main() {
    // Before anything is written, so that every line goes out at once.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    bool ok = false;
    try {
        tarnwick::platform_init([&] { ok = tarnwick::mainBody(); }, linkedAllocator);
    } catch (...) {
        std::cerr << tarnwick::printedException(std::current_exception()) << '\n';
        return EXIT_FAILURE;
    }
    // The server's threads still run: end without destroying what they use.
    std::fflush(nullptr);
    std::_Exit(ok ? EXIT_SUCCESS : EXIT_FAILURE);
}
