#include "wallets/wallets.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/console.h"
#include "base/durations.h"
#include "rpc/rpc.h"
#include "ui/dialogs.h"
#include "ui/shown_text.h"

namespace {

std::mutex WALLET_MUTEX;
std::optional<std::string> ACTIVE;

constexpr int CHOOSER_MAX_ROWS = 10;
// How much of a name a row shows, in characters: more than the chooser is
// wide. A longer name is cut, with "…", and its tooltip shows it, up to the
// dialogs' limit: a name of megabytes would hold the window for a minute
// while the list measured its row, and a tooltip of megabytes as long while
// it was laid out.
constexpr long CHOOSER_NAME_LIMIT = 200;
constexpr long CHOOSER_TOOLTIP_LIMIT = DIALOG_TEXT_LIMIT;

// The chooser that is open, if any. Only the UI thread touches it; the
// chooser takes all input, so at most one is open at a time.
struct OpenChooser {
  QPointer<QDialog> window;
  QListWidget* list = nullptr;
  std::vector<std::string> names;
  // A failure of the load started by the button: it must not unwind through
  // the toolkit's event handling, so it is carried out of the chooser's wait.
  std::exception_ptr failure;
};
OpenChooser* CHOOSER = nullptr;

bool _contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The wallets the node keeps on disk, in the node's order. An element of
// another shape than {"name": text} is a failure that escapes the command.
std::vector<std::string> _disk_listing() {
  std::optional<ojson> result = call_rpc("listwalletdir");
  std::vector<std::string> names;
  if (!result || is_empty_value(*result) || !result->is_object() || !result->contains("wallets")) {
    return names;
  }
  const ojson& wallets = (*result)["wallets"];
  if (!wallets.is_array()) {
    throw std::runtime_error("Respuesta inesperada de listwalletdir: 'wallets' no es una lista");
  }
  for (const ojson& element : wallets) {
    if (!element.is_object() || !element.contains("name")) {
      throw std::runtime_error("Respuesta inesperada de listwalletdir: elemento sin 'name': " +
                               value_text(element));
    }
    const ojson& name = element["name"];
    if (!name.is_string()) {
      throw std::runtime_error("Respuesta inesperada de listwalletdir: 'name' no es un texto: " +
                               value_text(name));
    }
    names.push_back(name.get<std::string>());
  }
  return names;
}

// The wallets the node has loaded. Only text elements can equal a name.
std::vector<std::string> _loaded_list() {
  std::optional<ojson> result = call_rpc("listwallets");
  std::vector<std::string> names;
  if (!result || is_empty_value(*result)) return names;
  if (!result->is_array()) {
    throw std::runtime_error("Respuesta inesperada de listwallets: " + value_text(result));
  }
  for (const ojson& element : *result) {
    if (element.is_string()) names.push_back(element.get<std::string>());
  }
  return names;
}

std::optional<std::string> _address_text(const std::optional<ojson>& address) {
  if (!address || !address->is_string()) return std::nullopt;
  std::string text = address->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// A layout that holds one widget with the given space around it.
QBoxLayout* _framed(QWidget* widget, int left, int top, int right, int bottom,
                    Qt::Alignment alignment = {}) {
  auto* frame = new QHBoxLayout;
  frame->setContentsMargins(left, top, right, bottom);
  frame->addWidget(widget, 0, alignment);
  return frame;
}

// A tooltip takes any text that might be markup as rich text; this one is
// written as markup that shows the text exactly, its spaces and line breaks
// kept, wrapped where it meets the tooltip's width.
QString _plain_tooltip(const QString& text) {
  return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QListWidget* _wallet_list(const std::vector<std::string>& names) {
  auto* list = new QListWidget;
  list->setObjectName("walletList");
  list->setAccessibleName("Wallets disponibles en disco");
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  // Without scroll bars the list still scrolls with the wheel and the keys.
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Every row is one line of text as high as the first: the list then lays
  // out only the rows in view, and opens at once whatever the count.
  list->setUniformItemSizes(true);
  QStringList rows_text;
  rows_text.reserve(static_cast<qsizetype>(names.size()));
  // A row shows the name with its direction-changing and invisible
  // characters escaped, so two names never look alike; the load takes the
  // name itself, from the chooser's own copy.
  for (const std::string& name : names) rows_text.append(QString::fromStdString(shown_text(name, CHOOSER_NAME_LIMIT)));
  list->addItems(rows_text);
  // A name that may have been cut shows whole in its row's tooltip.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() <= static_cast<size_t>(CHOOSER_NAME_LIMIT)) continue;
    list->item(static_cast<int>(i))
        ->setToolTip(_plain_tooltip(QString::fromStdString(shown_text(names[i], CHOOSER_TOOLTIP_LIMIT))));
  }

  // As many rows tall as there are names, at most ten.
  list->ensurePolished();
  const int row_height = list->count() > 0 ? list->sizeHintForRow(0) : 0;
  int rows = std::min(list->count(), CHOOSER_MAX_ROWS);
  list->setFixedHeight(rows * row_height + 2 * list->frameWidth());

  if (list->count() > 0) list->setCurrentRow(0);
  return list;
}

}  // namespace

std::optional<std::string> ACTIVE_GUI_WALLET() {
  std::lock_guard lock(WALLET_MUTEX);
  return ACTIVE;
}

void set_active_gui_wallet(std::optional<std::string> wallet_name) {
  std::lock_guard lock(WALLET_MUTEX);
  ACTIVE = std::move(wallet_name);
}

std::optional<std::string> active_wallet_name() {
  auto name = ACTIVE_GUI_WALLET();
  if (name && name->empty()) return std::nullopt;
  return name;
}

void create_wallet() {
  std::optional<std::string> wallet_name =
      ask_text("Crear Wallet Nueva", "Introduce el nombre que deseas para la nueva wallet:");
  if (!wallet_name) return;
  const std::string& name = *wallet_name;

  if (_contains(_disk_listing(), name)) {
    show_warning("Wallet Existente",
                 "La wallet '" + name + "' ya existe en disco. Por favor, usa 'Cargar Wallet'.");
    return;
  }

  try {
    // A null "result" is the node's own answer; an HTTP error status or no
    // connection means the wallet may not exist.
    RpcOutcome created = call_rpc_outcome("createwallet", ojson::array({name}));
    if (std::string failure = absence_text(created); !failure.empty()) {
      show_error("Error de Creación", "No se pudo crear la wallet: " + failure);
      return;
    }
    sleep_for(Pause::after_wallet_call);
    std::optional<std::string> address = _address_text(call_rpc("getnewaddress", ojson::array(), name));
    if (address) {
      show_information("Wallet Creada", "La nueva wallet '" + name + "' ha sido creada y cargada.\nTu dirección es:\n" +
                                            *address);
    } else {
      show_warning("Creada sin Dirección",
                   "La wallet '" + name + "' se creó, pero falló la generación de dirección.");
    }
  } catch (const std::exception& e) {
    show_error("Error de Creación", std::string("No se pudo crear la wallet: ") + e.what());
  }
}

void load_wallet() {
  std::vector<std::string> listing = _disk_listing();
  if (listing.empty()) {
    show_information("Wallets", "No se encontraron wallets en disco para cargar.");
    return;
  }
  select_wallet_dialog(listing);
}

void select_wallet_dialog(const std::vector<std::string>& available_wallets) {
  // A parent makes the chooser a window of its own that stays above the main
  // window (transient for it).
  auto* window = new QDialog(dialog_parent());
  window->setObjectName("walletChooser");
  window->setWindowTitle("Seleccionar Wallet");
  window->setWindowModality(Qt::ApplicationModal);

  auto* label = new QLabel;
  label->setObjectName("walletChooserLabel");
  label->setTextFormat(Qt::PlainText);
  label->setText("Wallets disponibles en disco:");

  QListWidget* list = _wallet_list(available_wallets);

  auto* button = new QPushButton("Cargar Wallet");
  button->setObjectName("loadSelectedWalletButton");
  // Only a click loads: Enter in the chooser must not press it.
  button->setAutoDefault(false);
  button->setDefault(false);

  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(_framed(label, 20, 10, 20, 10));
  layout->addLayout(_framed(list, 20, 5, 20, 5));
  layout->addLayout(_framed(button, 0, 10, 0, 10, Qt::AlignHCenter));

  OpenChooser chooser{window, list, available_wallets, nullptr};
  OpenChooser* outer = std::exchange(CHOOSER, &chooser);
  QObject::connect(button, &QPushButton::clicked, window, [] {
    try {
      handle_selection();
    } catch (...) {
      if (CHOOSER != nullptr) CHOOSER->failure = std::current_exception();
    }
  });

  // Serves events until the chooser is closed, or until the load started by
  // its button has finished: posted work, such as workers' log lines, goes on.
  window->exec();

  CHOOSER = outer;
  delete chooser.window.data();
  if (chooser.failure) std::rethrow_exception(chooser.failure);
}

void handle_selection() {
  if (CHOOSER == nullptr || CHOOSER->window.isNull()) return;
  QList<QListWidgetItem*> selected = CHOOSER->list->selectedItems();
  if (selected.isEmpty()) {
    show_warning("Advertencia", "Por favor, selecciona una wallet de la lista.");
    return;
  }
  // The name as the node listed it, not as it came back from the widget.
  std::string wallet_name = CHOOSER->names.at(static_cast<size_t>(CHOOSER->list->row(selected.front())));

  // Hiding ends the chooser's wait once this action returns; the window
  // itself goes when control is back in the event loop, never while its own
  // button is still handling the click.
  CHOOSER->window->hide();
  CHOOSER->window->deleteLater();
  _perform_wallet_load(wallet_name);
}

void _perform_wallet_load(const std::string& wallet_name) {
  if (_contains(_loaded_list(), wallet_name)) {
    set_active_gui_wallet(wallet_name);
    show_information("Wallet Seleccionada",
                     "Wallet '" + wallet_name + "' seleccionada como la activa para la minería ");
    return;
  }

  try {
    RpcOutcome loaded = call_rpc_outcome("loadwallet", ojson::array({wallet_name}));
    if (std::string failure = absence_text(loaded); !failure.empty()) {
      show_error("Error de Carga", "No se pudo cargar la wallet: " + failure);
      return;
    }
    sleep_for(Pause::after_wallet_call);
    set_active_gui_wallet(wallet_name);
    show_information("Wallet Cargada", "La wallet '" + wallet_name + "' ha sido cargada con éxito.");
    std::optional<std::string> address =
        _address_text(call_rpc("getnewaddress", ojson::array(), wallet_name));
    if (address) console_line("Dirección de '" + console_escape(wallet_name) + "': " + console_escape(*address));
  } catch (const std::exception& e) {
    show_error("Error de Carga", std::string("No se pudo cargar la wallet: ") + e.what());
  }
}
