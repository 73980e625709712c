// The program's start-up: line-buffered standard output, "Starting..." (or the
// warning when scripts/process-page.lua is missing), the port from
// TARNWICK_PORT (18481 when unset; a value that is not an integer fails the
// server when it binds), then the server with the page and chat handlers and
// the game-data update as its start-up step. SIGINT or SIGTERM stops the
// server cleanly (a second one ends the process at once). A failure of the
// server prints "mainError: " and its text; then "Done! (main finished)".
// Returns false when the server failed, true after a clean stop.
#pragma once

namespace tarnwick {

[[nodiscard]] bool mainBody();

}  // namespace tarnwick
