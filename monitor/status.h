#pragma once
// The node and wallet status report of the GET INFO button.
#include <string>

class LogPane;

// Asks the node for its chain, peers, loaded wallets and the active wallet's
// balance, then writes the report at the end of the pane (UI thread).
void get_info(LogPane* log_widget);

// {balance}: fixed-point, exactly 8 decimals, whatever the user's locale.
std::string format_balance(double coins);
