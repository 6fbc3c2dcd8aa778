#include "mining/mining.h"

#include <atomic>

namespace {
std::atomic<bool> MINING_ACTIVE{false};
}

void start_mining(QPlainTextEdit*, QPushButton*, QPushButton*) {}
void stop_mining(QPlainTextEdit*, QPushButton*, QPushButton*) {}
bool mining_active() { return MINING_ACTIVE; }
void clear_mining_active() { MINING_ACTIVE = false; }
