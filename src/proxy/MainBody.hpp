// The program's start-up: line-buffered standard output, "Starting..." (or the
// warning when scripts/process-page.lua is missing), the port from
// TARNWICK_PORT (18481 when unset; a value that is not an integer fails the
// server when it binds), then the server with the page and chat handlers and
// the game-data update as its start-up step. A failure of the server prints
// "mainError: " and its text; then "Done! (main finished)".
#pragma once

namespace tarnwick {

void mainBody();

}  // namespace tarnwick
