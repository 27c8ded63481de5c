// The desktop's boxes and opener through Qt (Linux).
//
// Widgets live on the GUI thread only, so a box asked for by another thread
// is handed to the GUI thread with a blocking queued call: the asking thread
// waits for the answer as it would for a box of its own. The box is modal for
// its caller only, like a box with no owner window: it runs an event loop of
// its own until dismissed but blocks input to no other window, so the icon and
// its menu stay usable while it is up.
//
// Folders and files are opened with xdg-open, as Qt's own opener does, but
// run here rather than through QDesktopServices, which tells only that
// xdg-open started: xdg-open says with its exit status whether anything could
// open the path (no file manager, no program for the kind). It may run for as
// long as the program it started (on a desktop of no particular kind it waits
// for it), so it is waited for without blocking, only the end of its error
// output is kept, and it is left running, not killed, when the tray ends.
#include "desktop.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QProcess>
#include <QThread>

#include <memory>

#include "platform.h"

namespace orvanta_tray {

namespace {

// Marks the boxes shown here, for dismiss_boxes.
const char* const BOX_NAME = "orvanta_box";

// How much of xdg-open's own message a box quotes, and how much of its error
// output is kept to find that message in.
constexpr qsizetype MAX_OPENER_MESSAGE = 300;
constexpr qsizetype KEPT_OPENER_OUTPUT = 4096;

// The last line xdg-open wrote to its error output, cut to fit a box.
QString last_message_line(const QByteArray& output) {
  const QStringList lines = QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts);
  if (lines.isEmpty()) return {};
  QString line = lines.last().trimmed();
  if (line.size() > MAX_OPENER_MESSAGE) line = line.left(MAX_OPENER_MESSAGE) + "...";
  return line;
}

// What to do when the desktop has no program for `path`, in one line.
std::string no_program_text(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    return "This desktop has no file manager set up to open folders: install one, or open the folder in a terminal.";
  }
  const std::string kind = platform::path_to_utf8(path.extension());
  return "No program is set up to open " + (kind.empty() ? std::string("this file") : kind + " files") +
         ": open it in a text editor, or pick a program for it in your file manager (right-click, Open With).";
}

// Why xdg-open could not open `path`, from its exit status (xdg-utils' own
// codes), with its own last line where that says more than the status.
std::string opener_failure(const std::filesystem::path& path, int exit_code, QString message) {
  if (exit_code == 3) return no_program_text(path);
  std::string reason = exit_code == 2 ? "It does not exist."
                                      : "The program that opens it failed (xdg-open ended with exit code " +
                                            std::to_string(exit_code) + ").";
  // Its lines name it already.
  if (message.startsWith("xdg-open: ")) message.remove(0, 10);
  if (!message.isEmpty()) reason += "\n\nxdg-open: " + message.toStdString();
  return reason;
}

void show_box(QMessageBox::Icon icon, const std::string& title, const std::string& text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  const QString box_title = QString::fromStdString(title);
  const QString box_text = QString::fromStdString(text);
  auto show = [icon, box_title, box_text] {
    QMessageBox box(icon, box_title, box_text, QMessageBox::Ok);
    box.setObjectName(BOX_NAME);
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

void dismiss_boxes() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->objectName() == BOX_NAME && box->isVisible()) box->button(QMessageBox::Ok)->click();
  }
}

void open_path(const std::filesystem::path& path, std::function<void(const std::string& reason)> failed) {
  const auto opener = platform::find_on_search_path("xdg-open");
  if (!opener) {
    failed("No program to open it was found: xdg-open is missing (it comes with xdg-utils).");
    return;
  }
  // Freed once it has ended; left running if the tray ends first.
  auto* process = new QProcess;
  process->setProgram(QString::fromStdString(platform::path_to_utf8(*opener)));
  process->setArguments({QString::fromStdString(platform::path_to_utf8(path))});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  auto error_output = std::make_shared<QByteArray>();
  QObject::connect(process, &QProcess::readyReadStandardError, process, [process, error_output] {
    error_output->append(process->readAllStandardError());
    if (error_output->size() > KEPT_OPENER_OUTPUT) *error_output = error_output->right(KEPT_OPENER_OUTPUT);
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, failed](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    failed("xdg-open could not be started: " + process->errorString().toStdString());
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::finished, process,
                   [process, failed, error_output, path](int exit_code, QProcess::ExitStatus exit_status) {
                     error_output->append(process->readAllStandardError());
                     if (exit_status == QProcess::CrashExit) {
                       failed("xdg-open ended before it could open it.");
                     } else if (exit_code != 0) {
                       failed(opener_failure(path, exit_code, last_message_line(*error_output)));
                     }
                     process->deleteLater();
                   });
  process->start();
}

}  // namespace orvanta_tray
