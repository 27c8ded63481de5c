// The desktop's boxes and folder opener through Qt (Linux).
//
// Widgets live on the GUI thread only, so a box asked for by another thread
// is handed to the GUI thread with a blocking queued call: the asking thread
// waits for the answer as it would for a box of its own. The box is modal for
// its caller only, like a box with no owner window: it runs an event loop of
// its own until dismissed but blocks input to no other window, so the icon and
// its menu stay usable while it is up.
#include "desktop.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QMessageBox>
#include <QThread>
#include <QUrl>

#include "platform.h"

namespace orvanta_tray {

namespace {

void show_box(QMessageBox::Icon icon, const std::string& title, const std::string& text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  const QString box_title = QString::fromStdString(title);
  const QString box_text = QString::fromStdString(text);
  auto show = [icon, box_title, box_text] {
    QMessageBox box(icon, box_title, box_text, QMessageBox::Ok);
    box.setWindowModality(Qt::NonModal);
    QEventLoop until_dismissed;
    QObject::connect(&box, &QMessageBox::finished, &until_dismissed, &QEventLoop::quit);
    box.show();
    until_dismissed.exec();
  };
  if (QThread::currentThread() == app->thread()) {
    show();
  } else {
    QMetaObject::invokeMethod(app, show, Qt::BlockingQueuedConnection);
  }
}

}  // namespace

void show_error_box(const std::string& title, const std::string& text) { show_box(QMessageBox::Critical, title, text); }

void show_information_box(const std::string& title, const std::string& text) {
  show_box(QMessageBox::Information, title, text);
}

void open_folder(const std::filesystem::path& folder) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(platform::path_to_utf8(folder))));
}

}  // namespace orvanta_tray
