#pragma once
// The start-up sequence: node set-up, readiness probe, window, event loop.
#include <optional>

#include "rpc/rpc.h"

// Up to five "getblockcount" tries, 2 s apart; the height, or nothing when no
// try got a value. A failure raised by a call passes through, except the
// node's warm-up answer (code -28), which counts as a failed try.
std::optional<ojson> readiness_probe();

// The whole life of the tool on the main thread; gives the exit status.
// A QApplication must exist.
int run_startup_sequence();
