/*
 * Answers RPC calls by name: call_method refuses calls during warm-up, finds the handler in a
 * constant table and runs it on the shared node. Handlers read parameters by position only, so
 * named ones are first put in the order the table lists. Each handler checks the parameter count
 * before it reads any, and reports bad input by throwing rpc_error. Wallet calls that carry no
 * name of their own settle which wallet they act on through _wallet_for.
 */
#include "virezedad/methods.h"

#include <algorithm>
#include <limits>

#include "virezedad/node.h"
#include "virezedad/rpc_error.h"

namespace virezedad {
namespace {

using json = nlohmann::ordered_json;

// Must run before a handler reads parameters by index. Absent (null) params have size 0, so they
// pass wherever min is 0. Padding nulls count too: generatetoaddress with only "address" named
// arrives as [null, "x"], passes as two and fails later on the type of nblocks.
void _expect_params(const rpc_call& call, std::size_t min, std::size_t max, std::string_view usage) {
  if (call.params.size() < min || call.params.size() > max)
    throw rpc_error(RPC_MISC_ERROR, "Wrong number of parameters. Usage: " + std::string(usage));
}

std::string _string_param(const rpc_call& call, std::size_t index, std::string_view name) {
  const json& value = call.params.at(index);
  if (!value.is_string()) throw rpc_error(RPC_INVALID_PARAMETER, "Parameter " + std::string(name) + " must be a string");
  return value.get<std::string>();
}

std::int64_t _count_param(const rpc_call& call, std::size_t index, std::string_view name) {
  const json& value = call.params.at(index);
  // JSON integers may be stored unsigned, so the upper bound is tested before the value is read as
  // signed: 9223372036854775807 passes, 9223372036854775808 does not. 5.0 is a float and is
  // refused as well.
  const bool fits = value.is_number_integer() &&
                    (!value.is_number_unsigned() ||
                     value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  // Testing fits first keeps get() away from strings and nulls, where it would throw the library's
  // own error instead of an rpc_error. Zero is accepted.
  if (!fits || value.get<std::int64_t>() < 0)
    throw rpc_error(RPC_INVALID_PARAMETER, "Parameter " + std::string(name) + " must be a non-negative integer");
  return value.get<std::int64_t>();
}

// The wallet a wallet call acts on: the one in the URI, or the only one loaded.
std::string _wallet_for(node& state, const rpc_call& call) {
  if (call.wallet) {
    // A wallet named in the URI is final: if it is not loaded the call fails, even when exactly
    // one other wallet is.
    check_wallet_name(*call.wallet);
    if (!wallet_is_loaded(state.wallets, *call.wallet))
      throw rpc_error(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");
    return *call.wallet;
  }
  // Taken once, so the size tests and front() see the same list while other calls load wallets.
  const auto loaded = loaded_wallets(state.wallets);
  if (loaded.size() == 1) return loaded.front();
  if (loaded.empty())
    throw rpc_error(RPC_WALLET_NOT_FOUND,
                    "No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet.");
  throw rpc_error(RPC_WALLET_NOT_SPECIFIED,
                  "Wallet file not specified (must request wallet RPC through /wallet/<filename> uri-path).");
}

json getblockcount(node& state, const rpc_call& call) {
  _expect_params(call, 0, 0, "getblockcount");
  return chain_height(state.blocks);
}

json getblockchaininfo(node& state, const rpc_call& call) {
  _expect_params(call, 0, 0, "getblockchaininfo");
  return blockchain_info(state.blocks, state.settings.mining);
}

json getconnectioncount(node&, const rpc_call& call) {
  _expect_params(call, 0, 0, "getconnectioncount");
  return 0;
}

json stop(node& state, const rpc_call& call) {
  _expect_params(call, 0, 0, "stop");
  // Logged before the request, so the line precedes whatever the shutdown writes. The call then
  // returns normally, and its reply is delivered like any accepted call's.
  state.log.write("Shutdown requested by RPC stop");
  request_shutdown(state);
  return "virezedad stopping";
}

json listwalletdir(node& state, const rpc_call& call) {
  _expect_params(call, 0, 0, "listwalletdir");
  json wallets = json::array();
  // Moved, not copied: names are user text of any length.
  for (std::string& name : list_wallet_dir(state.wallets)) {
    json wallet = json::object();
    wallet["name"] = std::move(name);
    wallets.push_back(std::move(wallet));
  }
  // A braced list of pairs that each begin with a string becomes a JSON object, here one with the
  // single key "wallets".
  return {{"wallets", wallets}};
}

json listwallets(node& state, const rpc_call& call) {
  _expect_params(call, 0, 0, "listwallets");
  return loaded_wallets(state.wallets);
}

json createwallet(node& state, const rpc_call& call) {
  // The options after the name are accepted for compatibility and ignored.
  _expect_params(call, 1, 8, "createwallet \"wallet_name\" ( options... )");
  const std::string name = _string_param(call, 0, "wallet_name");
  create_wallet(state.wallets, name);
  state.log.write("Wallet created and loaded (" + std::to_string(loaded_wallets(state.wallets).size()) + " loaded)");
  return {{"name", name}, {"warning", ""}};
}

json loadwallet(node& state, const rpc_call& call) {
  _expect_params(call, 1, 2, "loadwallet \"filename\" ( load_on_startup )");
  const std::string name = _string_param(call, 0, "filename");
  load_wallet(state.wallets, name);
  return {{"name", name}, {"warning", ""}};
}

json getnewaddress(node& state, const rpc_call& call) {
  // label and address_type are accepted and ignored: every address is bech32.
  _expect_params(call, 0, 2, "getnewaddress ( \"label\" \"address_type\" )");
  return new_address(state.wallets, _wallet_for(state, call));
}

json getwalletinfo(node& state, const rpc_call& call) {
  _expect_params(call, 0, 0, "getwalletinfo");
  // The balance is not stored: each call finds the wallet's addresses and adds up what the chain's
  // blocks pay them.
  const std::string name = _wallet_for(state, call);
  // Coinbase rewards count as spendable at once: the stand-in has no maturity.
  const payments paid = payments_to(state.blocks, wallet_addresses(state.wallets, name));
  // Only walletname, balance and txcount depend on the node; the rest are constants. The balance
  // goes from satoshis to whole coins: 150000000 gives 1.5.
  return {
      {"walletname", name},
      {"walletversion", 169900},
      {"format", "sqlite"},
      {"balance", static_cast<double>(paid.satoshis) / 1e8},
      {"unconfirmed_balance", 0},
      {"immature_balance", 0},
      {"txcount", paid.blocks},
      {"keypoolsize", 1000},
      {"private_keys_enabled", true},
      {"avoid_reuse", false},
      {"scanning", false},
      {"descriptors", true},
  };
}

json generatetoaddress(node& state, const rpc_call& call) {
  _expect_params(call, 2, 3, "generatetoaddress nblocks \"address\" ( maxtries )");
  const std::int64_t nblocks = _count_param(call, 0, "nblocks");
  const std::string address = _string_param(call, 1, "address");
  // _count_param has ruled out negatives, so the conversion to unsigned keeps the value. An
  // explicit null for maxtries is refused, not replaced by the default.
  const std::uint64_t max_tries = call.params.size() > 2 ? _count_param(call, 2, "maxtries") : DEFAULT_MAX_TRIES;
  // Runs until mining is done, so it is handed state.stopping to let a shutdown end it early.
  return generate_to_address(state.blocks, state.log, nblocks, address, max_tries, state.settings.mining,
                             state.stopping);
}

}  // namespace

const std::map<std::string, rpc_method, std::less<>>& rpc_methods() {
  // Built once on first use and constant after, so threads share it without a lock; std::less<>
  // lets a string_view be looked up without making a string. Each name list is as long as its
  // handler's maximum count: with a longer one, naming the last parameter would fail as a wrong
  // number.
  static const std::map<std::string, rpc_method, std::less<>> METHODS = {
      {"createwallet",
       {createwallet,
        {"wallet_name", "disable_private_keys", "blank", "passphrase", "avoid_reuse", "descriptors",
         "load_on_startup", "external_signer"}}},
      {"generatetoaddress", {generatetoaddress, {"nblocks", "address", "maxtries"}, false, true}},
      {"getblockchaininfo", {getblockchaininfo, {}}},
      {"getblockcount", {getblockcount, {}, true}},
      {"getconnectioncount", {getconnectioncount, {}, true}},
      {"getnewaddress", {getnewaddress, {"label", "address_type"}}},
      {"getwalletinfo", {getwalletinfo, {}}},
      {"listwalletdir", {listwalletdir, {}}},
      {"listwallets", {listwallets, {}}},
      {"loadwallet", {loadwallet, {"filename", "load_on_startup"}}},
      {"stop", {stop, {}, true}},
  };
  return METHODS;
}

namespace {

// Named parameters in the method's order; a name left out in between is null, as an
// optional parameter passed as null.
json _by_position(const rpc_method& method, const json& named) {
  json positional = json::array();
  for (const auto& [name, value] : named.items()) {
    const auto found = std::find(method.parameters.begin(), method.parameters.end(), name);
    // A method with an empty list refuses any name here, while an empty object passes as no
    // parameters.
    if (found == method.parameters.end()) throw rpc_error(RPC_INVALID_PARAMETER, "Unknown named parameter " + name);
    const auto index = static_cast<std::size_t>(found - method.parameters.begin());
    while (positional.size() <= index) positional.push_back(nullptr);
    // The order of the names does not matter. For generatetoaddress, "address" (index 1) first
    // gives [null, "x"], then "nblocks" fills index 0: [5, "x"].
    positional[index] = value;
  }
  return positional;
}

}  // namespace

json call_method(node& state, std::string_view method, const rpc_call& call) {
  // "stop" is answered during warm-up so the tool can always end a node it started.
  const std::chrono::duration<double> running = std::chrono::steady_clock::now() - state.started;
  // Comes before the lookup, so during warm-up an unknown method also gets the warm-up error. A
  // setting of 0 turns the wait off.
  if (method != "stop" && running.count() < state.settings.warmup_seconds)
    throw rpc_error(RPC_IN_WARMUP, "Loading block index...");
  const auto found = rpc_methods().find(method);
  if (found == rpc_methods().end()) throw rpc_error(RPC_METHOD_NOT_FOUND, "Method not found");
  if (!call.params.is_object()) return found->second.handler(state, call);
  const json positional = _by_position(found->second, call.params);
  // The wallet from the URI goes along, so named and positional calls act on the same one.
  return found->second.handler(state, {positional, call.wallet});
}

}  // namespace virezedad
