#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "Qel/Platform.hpp"
#include "Qel/UtilTypes.hpp"
#include "proxy/MainBody.hpp"

int main() {
    // Before anything is written, so that every line goes out at once.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    bool ok = false;
    try {
        tarnwick::platform_init([&] { ok = tarnwick::mainBody(); });
    } catch (...) {
        std::cerr << tarnwick::printedException(std::current_exception()) << '\n';
        return EXIT_FAILURE;
    }
    // The server's threads still run: end without destroying what they use.
    std::fflush(nullptr);
    std::_Exit(ok ? EXIT_SUCCESS : EXIT_FAILURE);
}
