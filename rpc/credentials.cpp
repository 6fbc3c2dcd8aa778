#include <QByteArray>

#include <mutex>

#include "rpc/rpc.h"

namespace {

// Written once at start-up, before any call; read by every call afterwards.
std::mutex CREDENTIALS_MUTEX;
std::string AUTH_VALUE;

}  // namespace

void set_rpc_credentials(const std::string& user, const std::string& password) {
  QByteArray joined = QByteArray::fromStdString(user + ":" + password);
  std::lock_guard lock(CREDENTIALS_MUTEX);
  AUTH_VALUE = "Basic " + joined.toBase64().toStdString();
}

std::string AUTH_HEADER_VALUE() {
  std::lock_guard lock(CREDENTIALS_MUTEX);
  return AUTH_VALUE;
}
