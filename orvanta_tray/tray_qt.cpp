// The tray's GUI side through Qt (Linux); see tray_gui.h.
//
// QSystemTrayIcon docks into whatever notification area the desktop has (an
// XEmbed tray or a StatusNotifier host). Qt gives a left click no menu of its
// own, so the icon's activation by a left click opens the same menu at the
// mouse pointer.
#include "tray_gui.h"

#include <QApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "settings_window_qt.h"
#include "tray_program.h"
#include "tray_qt.h"

namespace orvanta_tray {

namespace {

// How often the tray looks for a notification area while it waits for one.
constexpr auto TRAY_HOST_POLL = std::chrono::milliseconds(100);

// How long a notification stays up where the desktop lets the tray say.
constexpr std::chrono::milliseconds NOTIFICATION_SHOWN_FOR{15000};

QIcon to_qicon(const IconImage& image) {
  // QImage reads the buffer in place; the copy detaches it before it goes.
  const QImage pixels(image.rgba.data(), image.width, image.height, image.width * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(pixels.copy()));
}

}  // namespace

void set_up_gui(int& argc, char** argv) {
  // Never deleted: it lives as long as the program, and a static one would be
  // torn down after Qt's own statics.
  new QApplication(argc, argv);
  // The tray has no window of its own; a closed error box must not end it.
  QApplication::setQuitOnLastWindowClosed(false);
}

bool wait_for_notification_area(std::chrono::milliseconds wait, const std::function<bool()>& give_up) {
  QDeadlineTimer deadline(wait);
  for (;;) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) return true;
    if (deadline.hasExpired() || (give_up && give_up())) return false;
    QThread::msleep(static_cast<unsigned long>(std::min<qint64>(TRAY_HOST_POLL.count(), deadline.remainingTime())));
  }
}

std::string missing_notification_area_text() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return missing_tray_text(desktop ? desktop : "");
}

TrayIcon* show_tray_icon(Tray& tray, const IconImage& image, const std::string& tooltip,
                         const std::vector<MenuItem>& menu) {
  auto* tray_icon = new TrayIcon;
  tray_icon->tray = &tray;
  tray_icon->rows = menu;
  tray_icon->icon.setIcon(to_qicon(image));
  tray_icon->icon.setObjectName(QString::fromStdString(tooltip));
  tray_icon->icon.setToolTip(QString::fromStdString(tooltip));
  // Each picked row calls its handler with the row, as the icon holds it.
  auto add_row = [tray_icon](QMenu& menu, const MenuItem& row) {
    QAction* action = menu.addAction(QString::fromStdString(row.text));
    QObject::connect(action, &QAction::triggered, &tray_icon->icon,
                     [tray_icon, &row] { row.handler(*tray_icon, row); });
  };
  for (const MenuItem& row : tray_icon->rows) {
    if (row.separator) {
      tray_icon->menu.addSeparator();
    } else if (!row.submenu.empty()) {
      // Owned by the menu, which goes with the icon.
      QMenu* submenu = tray_icon->menu.addMenu(QString::fromStdString(row.text));
      for (const MenuItem& entry : row.submenu) add_row(*submenu, entry);
    } else {
      add_row(tray_icon->menu, row);
    }
  }
  tray_icon->icon.setContextMenu(&tray_icon->menu);
  QObject::connect(&tray_icon->icon, &QSystemTrayIcon::activated, &tray_icon->menu,
                   [tray_icon](QSystemTrayIcon::ActivationReason why) {
                     if (why == QSystemTrayIcon::Trigger) tray_icon->menu.popup(QCursor::pos());
                   });
  tray_icon->icon.show();
  return tray_icon;
}

Tray& tray_of(TrayIcon& icon) { return *icon.tray; }

void set_tray_icon_image(TrayIcon& icon, const IconImage& image) { icon.icon.setIcon(to_qicon(image)); }

void set_tray_tooltip(TrayIcon& icon, const std::string& tooltip) {
  icon.icon.setToolTip(QString::fromStdString(tooltip));
}

void set_tray_menu_row_enabled(TrayIcon& icon, std::size_t row, bool enabled) {
  // Separators and submenus are actions too, so the menu's actions stand row for row.
  const QList<QAction*> actions = icon.menu.actions();
  if (row < static_cast<std::size_t>(actions.size())) actions[static_cast<qsizetype>(row)]->setEnabled(enabled);
}

void set_tray_menu_row_text(TrayIcon& icon, std::size_t row, const std::string& text) {
  const QList<QAction*> actions = icon.menu.actions();
  if (row < static_cast<std::size_t>(actions.size()))
    actions[static_cast<qsizetype>(row)]->setText(QString::fromStdString(text));
}

void show_tray_notification(TrayIcon& icon, const std::string& title, const std::string& text) {
  icon.icon.showMessage(QString::fromStdString(title), QString::fromStdString(text), QSystemTrayIcon::Warning,
                        static_cast<int>(NOTIFICATION_SHOWN_FOR.count()));
}

void call_on_gui_thread(std::function<void()> call) {
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

void show_settings_window(TrayIcon&, const std::filesystem::path& agent_folder,
                          const std::filesystem::path& check_program, std::function<void(bool restart_needed)> saved) {
  // One window at a time; it deletes itself once closed, which clears this.
  static QPointer<QDialog> open_window;
  if (!open_window) {
    open_window = make_settings_window(SettingsWindowSetup{agent_folder, check_program, std::move(saved)});
    open_window->show();
  }
  open_window->raise();
  open_window->activateWindow();
}

void hide_tray_icon(TrayIcon& icon) { icon.icon.hide(); }

void remove_tray_icon(TrayIcon* icon) { delete icon; }

void start_tick(TrayIcon& icon, std::chrono::milliseconds interval, void (*tick)(TrayIcon& icon)) {
  QObject::connect(&icon.tick, &QTimer::timeout, &icon.icon, [&icon, tick] { tick(icon); });
  icon.tick.start(interval);
}

int run_event_loop() { return QApplication::exec(); }

// exit(), not quit(): quit() may be refused by a window that will not close;
// exit() also ends the loop of a box that is up.
void end_event_loop(int status) { QCoreApplication::exit(status); }

}  // namespace orvanta_tray
