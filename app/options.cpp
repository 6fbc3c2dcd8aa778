/*
 * Answers two informational arguments with texts fixed at compile time. The scan of the arguments
 * picks a text, and the print helper's 0 or 1 becomes the process's exit status.
 */
#include "app/options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/console.h"

namespace {

constexpr const char* HELP_TEXT =
    "Uso: kadrim-miner [--help | --version]\n"
    "\n"
    "Herramienta de minería ORVA: prepara y lanza el nodo virezedad en su red de\n"
    "pruebas y abre la ventana desde la que creas y cargas wallets, minas,\n"
    "consultas el estado del nodo y sigues su registro. Iníciala desde un\n"
    "terminal; cualquier otro argumento se ignora.\n"
    "\n"
    "Opciones:\n"
    "  --help      muestra esta ayuda y termina\n"
    "  --version   muestra la versión y termina\n"
    "\n"
    "Archivos:\n"
    "  ~/.verivore/                      directorio de datos del nodo\n"
    "  ~/.verivore/verivore.conf         configuración del nodo, nueva en cada inicio\n"
    "  ~/.config/kadrim-miner/rpc.conf   credenciales RPC\n"
    "  bin/virezedad                     el nodo, en el directorio del paquete\n"
    "                                    (/usr/lib/kadrim-miner) o en el actual\n"
    "\n"
    "Más información: man kadrim-miner\n";

// Adjacent literals are joined by the compiler, so KADRIM_VERSION must expand to a quoted string.
constexpr const char* VERSION_TEXT = "kadrim-miner " KADRIM_VERSION "\n";

// Buffered output can fail after fputs has succeeded; the flush brings that failure out while the
// status can still report it.
int _print(const char* text) {
  // A full disk or a closed descriptor must not pass for success.
  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) return 0;
  // Kept before the message is built and printed, since either may change errno.
  int cause = errno;
  console_error(std::string("❌ No se pudo escribir en la salida estándar: ") + std::strerror(cause));
  return 1;
}

}  // namespace

std::optional<int> answer_help_or_version(int argc, char** argv) {
  // Only whole arguments match: "--help=x" is passed over.
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return _print(HELP_TEXT);
    if (std::strcmp(argv[i], "--version") == 0) return _print(VERSION_TEXT);
  }
  // Empty is not the same as a held 0: main tests for presence, so a successful 0 still ends the
  // process.
  return std::nullopt;
}
