// The tray's icon, its menu and the program's run; see tray_icon.h.
#include "tray_icon.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "desktop.h"
#include "process_control.h"

namespace orvanta_tray {

FolderOpener FOLDER_OPENER = open_folder;

namespace {

// How often the tray looks for a notification area while it waits for one.
constexpr auto TRAY_HOST_POLL = std::chrono::milliseconds(100);

bool wait_for_tray_host(std::chrono::milliseconds wait) {
  QDeadlineTimer deadline(wait);
  for (;;) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) return true;
    if (deadline.hasExpired()) return false;
    QThread::msleep(static_cast<unsigned long>(std::min<qint64>(TRAY_HOST_POLL.count(), deadline.remainingTime())));
  }
}

// True when `desktop` (colon-separated names, as XDG_CURRENT_DESKTOP has them)
// names `wanted`, in any case.
bool desktop_is(const std::string& desktop, const std::string& wanted) {
  std::istringstream names(desktop);
  for (std::string name; std::getline(names, name, ':');) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (name == wanted) return true;
  }
  return false;
}

void add_item(QMenu* menu, QSystemTrayIcon* icon, const char* text, void (*handler)(QSystemTrayIcon*, QAction*)) {
  QAction* item = menu->addAction(QString::fromUtf8(text));
  QObject::connect(item, &QAction::triggered, icon, [icon, item, handler] { handler(icon, item); });
}

}  // namespace

QImage create_icon_image(bool active) {
  QImage image(64, 64, QImage::Format_RGBA8888);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Aliased, and filled as areas rather than stroked: every pixel is then one
  // of the colours or clear, and each shape stays inside its box, symmetric
  // about the centre. The ring is the band between two ellipses 2 pixels apart.
  painter.setRenderHint(QPainter::Antialiasing, false);
  QPainterPath ring;
  ring.addEllipse(QRectF(8, 8, 48, 48));
  ring.addEllipse(QRectF(10, 10, 44, 44));
  painter.fillPath(ring, QColor(255, 255, 255, 255));
  QPainterPath disc;
  disc.addEllipse(QRectF(16, 16, 32, 32));
  painter.fillPath(disc, active ? QColor(0, 200, 0, 255) : QColor(150, 150, 150, 255));
  return image;
}

std::unique_ptr<QSystemTrayIcon> build_tray_icon() {
  auto icon = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(create_icon_image(true))));
  icon->setObjectName(QString::fromStdString(APP_NAME));
  icon->setToolTip(QString::fromStdString(APP_NAME));
  // QSystemTrayIcon does not own its menu, so the menu follows the icon out.
  auto* menu = new QMenu();
  QObject::connect(icon.get(), &QObject::destroyed, [menu] { delete menu; });
  add_item(menu, icon.get(), "Start Orvanta", on_start);
  add_item(menu, icon.get(), "Stop Orvanta", on_stop);
  menu->addSeparator();
  add_item(menu, icon.get(), "Open clips folder", on_open_folder);
  add_item(menu, icon.get(), "Exit Orvanta", on_exit);
  icon->setContextMenu(menu);
  return icon;
}

void on_start(QSystemTrayIcon*, QAction*) { ensure_agent_running(); }

void on_stop(QSystemTrayIcon*, QAction*) { stop_agent(); }

void on_open_folder(QSystemTrayIcon*, QAction*) {
  const std::filesystem::path clips = resource_path("clips");
  std::error_code error;
  FOLDER_OPENER(std::filesystem::is_directory(clips, error) ? clips : BASE_DIR);
}

void on_exit(QSystemTrayIcon* icon, QAction*) {
  stop_agent();
  icon->hide();
  // exit(), not quit(): quit() may be refused by a window that will not close.
  QCoreApplication::exit(0);
}

std::string missing_tray_text(const std::string& desktop) {
  std::string how;
  if (desktop_is(desktop, "GNOME")) {
    how = "GNOME shows tray icons only with the AppIndicator extension: install it "
          "(sudo apt install gnome-shell-extension-appindicator), log out and back in, and turn on "
          "\"AppIndicator and KStatusNotifierItem Support\" in the Extensions app.";
  } else if (desktop_is(desktop, "KDE")) {
    how = "Add the \"System Tray\" widget to a panel (right-click the panel, then Add Widgets).";
  } else if (desktop_is(desktop, "XFCE")) {
    how = "Add the \"Status Tray Plugin\" item to a panel (right-click the panel, then Panel > Add New Items).";
  } else if (desktop_is(desktop, "MATE")) {
    how = "Add the \"Notification Area\" applet to a panel (right-click the panel, then Add to Panel).";
  } else {
    how = "Start a panel that has a notification area (system tray), such as your desktop's own panel, "
          "or a stand-alone tray such as trayer (sudo apt install trayer).";
  }
  return "Orvanta could not find a notification area (system tray) on this desktop, so it has nowhere "
         "to show its icon.\n\n" +
         how + "\n\nThen start Orvanta again.";
}

int run_tray(std::chrono::milliseconds tray_host_wait) {
  if (!wait_for_tray_host(tray_host_wait)) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (ERROR_BOX) ERROR_BOX("Orvanta tray error", missing_tray_text(desktop ? desktop : ""));
    return 1;
  }
  // The tray has no window of its own; a closed error box must not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  // Detached: the tray neither waits for the launch nor for a box it shows.
  std::thread(ensure_agent_running).detach();
  const auto icon = build_tray_icon();
  icon->show();
  return QApplication::exec();
}

}  // namespace orvanta_tray
